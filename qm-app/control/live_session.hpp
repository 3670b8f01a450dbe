#pragma once
// The session factory of the running program: starts the live audio session of the audio layer.
#include "qm-app/control/controller.hpp"

namespace qm_app {

class LiveSessionFactory final : public SessionFactory {
 public:
  qm_core::Result<std::unique_ptr<ControllerSession>> start(const qm_win::SessionConfig& config) override;
};

}  // namespace qm_app
