/*
 * Runs the audio controller thread. Each pass waits briefly for a settings command, relists the
 * capture and render endpoints when due, and checks whether another app is using the cable. It
 * then turns these into an AudioPlan and starts, restarts or stops a ControllerSession to match,
 * while publishing status through StatusUpdater. Between passes it keeps the endpoint choices, the
 * plan last acted on, the running session and the one being replaced, and the deadlines for
 * relisting, call checks, starts and health checks. start_controller builds the setup, runs
 * controller_thread on a named thread, and stores its sender, thread and ControllerEnd in
 * AppState.
 */
#include "qm-app/control/controller.hpp"

#include <algorithm>
#include <exception>

#include "qm-core/fatal.hpp"
#include "qm-core/log.hpp"
#include "qm-core/thread.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-win/endpoints.hpp"
#include "qm-win/realtime.hpp"

namespace qm_app {

namespace {

constexpr std::string_view target = "Quellmark::controller";
constexpr double samples_per_second = 48000.0;

using Clock = ControllerClock;
using time_point = Clock::time_point;
using qm_win::Direction;
using qm_win::Endpoint;

// Lower-cases ASCII letters only, as the cable's name test needs.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives nothing both when there is no id and when the id is not among the listed endpoints.
std::optional<std::string> name_of(const std::vector<Endpoint>& endpoints, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const auto& e : endpoints) {
    if (e.id == *id) return e.name;
  }
  return std::nullopt;
}

const Endpoint* find_by_id(const std::vector<Endpoint>& endpoints, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& e : endpoints) {
    if (e.id == *id) return &e;
  }
  return nullptr;
}

bool is_speakers(const Endpoint* endpoint) {
  return endpoint && endpoint->form_factor.kind == qm_win::FormFactor::Kind::Speakers;
}

// Gives nothing when the enumerator cannot be created, so a watched default remembered this way
// reads as absent.
std::optional<std::string> default_capture_id() {
  auto enumerator = qm_win::device_enumerator();
  if (!enumerator) return std::nullopt;
  return qm_win::default_endpoint_id(**enumerator, Direction::Capture, qm_win::layer::Role::Console);
}

std::string joined_names(const std::vector<Endpoint>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) {
    if (!out.empty()) out += ", ";
    out += e.name;
  }
  return out;
}

// Everything the loop keeps between passes.
class Controller {
 public:
  explicit Controller(ControllerSetup& setup)
      : setup_(setup), clock_(*setup.clock), settings_(setup.settings),
        update_(setup.status, status_in_call_, setup.post_tooltip) {}

  void run() {
    // Failing to opt out of throttling is only logged; the loop runs either way.
    if (auto throttled = qm_win::opt_out_of_process_throttling(); !throttled) {
      qm_core::log::warn(target, "{}", throttled.error());
    }
    time_point start = clock_.now();
    // Every deadline starts at now, so the first pass relists, checks for a call and may start a
    // session at once.
    next_resolution_ = next_in_call_ = next_start_ = health_due_ = start;
    try {
      // An exception still stops the session before it is rethrown to controller_thread, which
      // reports it.
      while (pass()) {
      }
    } catch (...) {
      stop_session();
      throw;
    }
    stop_session();
  }

 private:
  // One pass; false when the loop ends.
  bool pass() {
    // A timeout falls through to the timed work below. A closed channel or a Shutdown command ends
    // the loop.
    Received received = clock_.wait(setup_.commands, clock_.now() + command_wait);
    if (received.kind == Received::Kind::Closed) return false;
    if (received.kind == Received::Kind::Command) {
      if (received.command.kind == ControllerCommand::Kind::Shutdown) return false;
      // New settings can change the chosen input and apps output, so they force a relisting in
      // this pass.
      settings_ = std::move(received.command.settings);
      next_resolution_ = clock_.now();
    }

    time_point now = clock_.now();
    // A session that failed may have lost its device, and the plan with it (an unplugged microphone
    // falls back to the default): the endpoints are listed again at once, so a new plan starts in this
    // pass instead of after the next check and the restart's delay.
    if (session_ && !relisted_for_error_ && session_->error()) {
      relisted_for_error_ = true;
      next_resolution_ = now;
    }
    if (now >= next_resolution_) {
      resolve_endpoints();
      next_resolution_ = clock_.now() + resolution_interval;
    }
    now = clock_.now();
    if (now >= next_in_call_) {
      check_in_call(now);
      next_in_call_ = now + in_call_interval;
    }
    // A call counts for the status only when there is an apps output to be in a call on.
    status_in_call_ = apps_output_.has_value() && in_call_;

    AudioPlan plan = decide();
    // Only a changed plan resets the start deadline, the backoff and the retry reason; an
    // unchanged plan keeps its retry timing.
    if (plan != previous_plan_) {
      qm_core::log::info(target, "Audio plan: {}", audio_plan_text(plan));
      // A plan with audio starts its session in this pass while the old one still plays, and the old one
      // stops right after: the cable and the microphone keep a stream of ours throughout, so the server
      // never lets their devices fall back to long buffers that the new streams would have to wait out.
      if (needs_session(plan.kind)) {
        // Any earlier outgoing session is stopped first, then the current one becomes outgoing.
        // start stops it once the new session has been attempted.
        stop_outgoing();
        outgoing_ = std::move(session_);
      } else {
        stop_session();
      }
      previous_plan_ = plan;
      next_start_ = now;
      backoff_s_ = first_retry_s;
      retry_reason_.reset();
    }
    act(now);
    return true;
  }

  void resolve_endpoints() {
    auto capture = qm_win::list_endpoints(Direction::Capture);
    if (!capture) listing_error_ = capture.error().text();
    else listing_error_.reset();
    if (capture) {
      input_ = resolve_input(*capture);
      cable_recording_.reset();
      for (const auto& e : *capture) {
        if (qm_win::is_cable(e)) {
          cable_recording_ = e.id;
          break;
        }
      }
    }
    if (auto render = qm_win::list_endpoints(Direction::Render)) {
      apps_output_ = resolve_apps_output(*render);
      apps_output_name_ = name_of(*render, apps_output_);
      const Endpoint* apps = find_by_id(*render, apps_output_);
      // Calls are watched only when the apps output is the cable, through the cable's recording
      // endpoint. Otherwise `watch_id_` is empty and every check reads as in a call.
      watch_id_ = apps && qm_win::is_cable(*apps) ? cable_recording_ : std::nullopt;
      speakers_ = resolve_speakers(*render);
    }
  }

  // Prefers the saved input if it is still listed and is not the cable. Next comes the default,
  // returned as Default with no id so the session follows the default device. Then the first
  // non-cable endpoint, and finally Missing.
  InputChoice resolve_input(const std::vector<Endpoint>& capture) const {
    if (settings_.input) {
      for (const auto& e : capture) {
        if (!qm_win::is_cable(e) && e.id == *settings_.input) return {InputChoice::Kind::Device, e.id};
      }
    }
    for (const auto& e : capture) {
      if (!qm_win::is_cable(e) && e.is_default) return {InputChoice::Kind::Default, {}};
    }
    for (const auto& e : capture) {
      if (!qm_win::is_cable(e)) return {InputChoice::Kind::Device, e.id};
    }
    return {InputChoice::Kind::Missing, {}};
  }

  // "none" turns the apps output off. Any other saved value is returned even if it is not listed
  // now. Without a saved value, a cable whose name starts with "cable input" in any case wins over
  // the first cable found.
  std::optional<std::string> resolve_apps_output(const std::vector<Endpoint>& render) const {
    if (settings_.appsOutput) {
      if (*settings_.appsOutput == "none") return std::nullopt;
      return settings_.appsOutput;
    }
    const Endpoint* first_cable = nullptr;
    for (const auto& e : render) {
      if (!qm_win::is_cable(e)) continue;
      if (ascii_lower(e.name).starts_with("cable input")) return e.id;
      if (!first_cable) first_cable = &e;
    }
    if (first_cable) return first_cable->id;
    return std::nullopt;
  }

  // The default non-cable render endpoint, else the first non-cable one; the cable is never taken
  // as speakers.
  static std::optional<std::string> resolve_speakers(const std::vector<Endpoint>& render) {
    for (const auto& e : render) {
      if (!qm_win::is_cable(e) && e.is_default) return e.id;
    }
    for (const auto& e : render) {
      if (!qm_win::is_cable(e)) return e.id;
    }
    return std::nullopt;
  }

  void check_in_call(time_point now) {
    if (!watch_id_) {
      in_call_ = true;
      return;
    }
    auto count = qm_win::count_other_sessions(*watch_id_);
    // A failure that repeats (the sound server is down, say) is logged once, and so is its end.
    if (!count) {
      if (!in_call_check_failing_)
        qm_core::log::warn(target, "Couldn't tell whether an app is using the cable: {}", count.error().text());
      in_call_check_failing_ = true;
      in_call_ = true;
      return;
    }
    if (in_call_check_failing_) qm_core::log::info(target, "Can tell again whether an app is using the cable");
    in_call_check_failing_ = false;
    if (*count > 0) {
      last_seen_ = now;
      in_call_ = true;
    } else {
      // After the count falls to zero, `in_call_` stays true while the time since `last_seen_` is
      // within `in_call_hold`, then turns false. If nothing was ever seen, it is false at once.
      auto gap = last_seen_ && now > *last_seen_ ? now - *last_seen_ : Clock::time_point::duration::zero();
      in_call_ = last_seen_.has_value() && gap <= in_call_hold;
    }
  }

  AudioPlan decide() const {
    bool suppress = settings_.enabled;
    bool test_on_speakers = speakers_.has_value() && settings_.testAudio;
    std::optional<std::string> input;
    if (input_.kind == InputChoice::Kind::Device) input = input_.id;

    AudioPlan plan;
    // With no microphone, suppression on gives NoMicrophone and suppression off gives Idle.
    if (input_.kind == InputChoice::Kind::Missing) {
      plan.kind = suppress ? AudioPlan::Kind::NoMicrophone : AudioPlan::Kind::Idle;
      // The listing itself failed: the sound server, not a microphone, is what is missing.
      if (suppress && listing_error_) plan.reason = *listing_error_;
      return plan;
    }
    // Audio is needed for a test on the speakers, or for a call on an apps output. Without either,
    // the plan is Standby if there is an apps output or suppression is on, and Idle otherwise.
    bool needs_audio = test_on_speakers || (apps_output_.has_value() && in_call_);
    if (!needs_audio) {
      plan.kind = apps_output_ || suppress ? AudioPlan::Kind::Standby : AudioPlan::Kind::Idle;
      return plan;
    }
    plan.input = input;
    plan.apps_output = apps_output_;
    if (suppress) {
      plan.kind = AudioPlan::Kind::NoiseSuppression;
      plan.quality = settings_.quality;
      plan.speakers = speakers_;
      plan.echo = settings_.echo;
      plan.test_on_speakers = test_on_speakers;
    } else {
      plan.kind = AudioPlan::Kind::OriginalMicrophone;
      if (test_on_speakers) plan.test_output = speakers_;
    }
    return plan;
  }

  void act(time_point now) {
    // Acts on the stored plan that pass accepted, not on a fresh decision.
    const AudioPlan& plan = previous_plan_;
    switch (plan.kind) {
      case AudioPlan::Kind::Idle:
        update_([](Status& s) { publish_idle(s); });
        return;
      case AudioPlan::Kind::NoMicrophone:
        update_([&](Status& s) { publish_no_microphone(s, plan.reason); });
        return;
      case AudioPlan::Kind::Standby:
        update_([&](Status& s) { publish_standby(s, settings_.enabled, apps_output_name_); });
        return;
      case AudioPlan::Kind::OriginalMicrophone: {
        std::optional<std::string> apps_name;
        std::optional<std::string> test_name;
        bool test_speakers = false;
        ControllerSession::Peaks peaks;
        // Before its session exists, the plan is published with no names and default peaks.
        if (session_) {
          const auto& outputs = session_->output_endpoints();
          apps_name = name_of(outputs, plan.apps_output);
          const Endpoint* test = find_by_id(outputs, plan.test_output);
          if (test) test_name = test->name;
          test_speakers = is_speakers(test);
          peaks = session_->swap_peaks();
        }
        update_([&](Status& s) {
          publish_original_microphone(s, apps_name, test_name, test_speakers, peaks.input, peaks.output);
        });
        // `break` rather than `return`, so plans that need a session go on to upkeep.
        break;
      }
      case AudioPlan::Kind::NoiseSuppression:
        // Without a session nothing is published here; start publishes Starting and then On.
        if (session_) {
          ControllerSession::Peaks peaks = session_->swap_peaks();
          update_([&](Status& s) { publish_levels(s, peaks.input, peaks.output); });
        }
        break;
    }
    upkeep(now);
  }

  void upkeep(time_point now) {
    const AudioPlan& plan = previous_plan_;
    bool noise_suppression = plan.kind == AudioPlan::Kind::NoiseSuppression;
    // The deadline steps by a fixed interval from its last value, not from now.
    if (session_ && now >= health_due_) {
      health_due_ += health_interval;
      std::optional<std::string> reason = session_->error();
      // A session error takes precedence; only without one is a changed default endpoint looked
      // for.
      if (!reason) reason = watched_change();
      if (reason) {
        qm_core::log::warn(target, "Restarting: {}", *reason);
        ++restarts_;
        stop_session();
        // For example, "Restarted because the default microphone changed."
        std::string message = "Restarted because " + *reason + ".";
        update_([&](Status& s) { publish_restart(s, restarts_, noise_suppression, message); });
        next_start_ = now + restart_delay;
      } else if (noise_suppression) {
        Health health = session_health(*session_);
        update_([&](Status& s) { publish_health(s, health); });
      }
    } else if (!session_ && now >= next_start_) {
      start(now);
    } else if (!session_ && retry_reason_) {
      // The wait counts down on the page.
      std::string message = retry_message(*retry_reason_, next_start_ - now);
      update_([&](Status& s) { publish_start_error(s, message); });
    }
  }

  std::optional<std::string> watched_change() const {
    for (const auto& [direction, remembered] : watch_list_) {
      auto enumerator = qm_win::device_enumerator();
      bool changed = false;
      if (!enumerator) {
        // With no enumerator, a change is reported only if a default id was remembered at start.
        changed = remembered.has_value();
      } else {
        changed = qm_win::default_endpoint_id(**enumerator, direction, qm_win::layer::Role::Console) != remembered;
      }
      if (changed) {
        return std::string("the default ") + (direction == Direction::Capture ? "microphone" : "output") + " changed";
      }
    }
    return std::nullopt;
  }

  void start(time_point now) {
    const AudioPlan& plan = previous_plan_;
    bool noise_suppression = plan.kind == AudioPlan::Kind::NoiseSuppression;
    // Starting is shown only for suppression; the pass-through plan starts without a status
    // change.
    if (noise_suppression) update_([](Status& s) { publish_starting(s); });

    qm_win::SessionConfig config;
    config.models_dir = setup_.models_folder ? *setup_.models_folder : qm_engine::models_dir();
    config.input = plan.input;
    config.render_buffer_ms = render_buffer_ms;
    config.verbose = false;
    config.device = qm_core::DeviceChoice::Cpu;
    if (noise_suppression) {
      config.outputs = collect_outputs(plan.apps_output, plan.test_on_speakers ? plan.speakers : std::nullopt);
      config.reference = plan.speakers;
      // Echo handling runs only when there are speakers to take as reference and the echo setting
      // is on.
      config.echo_mode = plan.speakers && plan.echo ? 1 : 0;
      auto kind = qm_core::parse_engine_kind(plan.quality);
      // A quality that does not parse runs as Standard.
      config.kind = kind ? *kind : qm_core::EngineKind::Standard;
      // Missing High weights fall back to Standard. The warning is logged once per controller,
      // however many starts follow.
      if (config.kind == qm_core::EngineKind::High && !weights_present(config.kind, config.models_dir)) {
        // A choice this copy cannot run must not leave the call silent: Standard runs, and the page says so.
        if (!high_missing_logged_) {
          qm_core::log::warn(target, "The High quality weights are not in {}; running Standard",
                             config.models_dir.string());
          high_missing_logged_ = true;
        }
        config.kind = qm_core::EngineKind::Standard;
      }
    } else {
      config.outputs = collect_outputs(plan.apps_output, plan.test_output);
      config.echo_mode = 0;
      config.kind = qm_core::EngineKind::Off;
    }

    auto started = setup_.sessions->start(config);
    // The outgoing session is stopped only after the new one was attempted, whether it started or
    // not, so its stream plays until then.
    stop_outgoing();
    if (!started) {
      qm_core::log::error(target, "Could not start: {}", started.error());
      // Only suppression shows the failure and its countdown; a failed pass-through start just
      // retries.
      if (noise_suppression) {
        retry_reason_ = started.error();
        std::string message = retry_message(*retry_reason_, std::chrono::seconds(backoff_s_));
        update_([&](Status& s) { publish_start_error(s, message); });
      }
      next_start_ = now + std::chrono::seconds(backoff_s_);
      // Each failed start doubles the wait, up to `max_retry_s`; a successful start resets it to
      // `first_retry_s`.
      backoff_s_ = std::min(backoff_s_ * 2, max_retry_s);
      return;
    }
    retry_reason_.reset();
    session_ = std::move(*started);
    // The new session gets its own immediate relisting if it fails.
    relisted_for_error_ = false;
    ControllerSession& session = *session_;
    qm_core::log::info(target, "Started: {} | {} -> [{}]", session.engine_label(), session.input().name,
                       joined_names(session.output_endpoints()));

    watch_list_.clear();
    // The default microphone is watched only when the session follows the default, with no fixed
    // input.
    if (!config.input) watch_list_.emplace_back(Direction::Capture, default_capture_id());

    if (noise_suppression) {
      const auto& outputs = session.output_endpoints();
      std::optional<std::string> apps_name = name_of(outputs, plan.apps_output);
      const Endpoint* test = plan.test_on_speakers ? find_by_id(outputs, plan.speakers) : nullptr;
      std::optional<std::string> test_name;
      if (test) test_name = test->name;
      // Off without a reference stream, On when echo handling is active, Standby otherwise.
      EchoState echo = !session.has_reference() ? EchoState::Off
                       : session.echo_active()  ? EchoState::On
                                                : EchoState::Standby;
      // High replaced by Standard is no fault: the page shows it as a note beside the choice (app_info
      // tells it this copy has no High), and the engine's name says what runs.
      update_([&](Status& s) {
        publish_on(s, session.engine_label(), session.input().name, apps_name, test_name, is_speakers(test), echo);
      });
    }
    // The first health check comes one interval after the start.
    health_due_ = now + health_interval;
    backoff_s_ = first_retry_s;
  }

  bool weights_present(qm_core::EngineKind kind, const std::filesystem::path& models) const {
    // The setup may supply its own weight check; otherwise the engine module's check is used.
    return setup_.has_weights ? setup_.has_weights(kind, models) : qm_engine::has_weights(kind, models);
  }

  static bool needs_session(AudioPlan::Kind kind) {
    return kind == AudioPlan::Kind::OriginalMicrophone || kind == AudioPlan::Kind::NoiseSuppression;
  }

  // Stops the outgoing session too, so no old stream outlives a plan without audio.
  void stop_session() {
    stop_outgoing();
    if (!session_) return;
    session_->stop();
    session_.reset();
  }

  // The previous plan's session, still playing while its successor starts.
  void stop_outgoing() {
    if (!outgoing_) return;
    outgoing_->stop();
    outgoing_.reset();
  }

  ControllerSetup& setup_;
  Clock& clock_;
  Settings settings_;
  bool status_in_call_ = false;
  bool high_missing_logged_ = false;
  StatusUpdater update_;

  InputChoice input_;
  std::optional<std::string> cable_recording_;
  std::optional<std::string> apps_output_;
  std::optional<std::string> apps_output_name_;
  std::optional<std::string> watch_id_;
  std::optional<std::string> speakers_;
  bool in_call_ = true;
  bool in_call_check_failing_ = false;
  std::optional<std::string> listing_error_;  // why the microphones could not be listed last time
  std::optional<std::string> retry_reason_;   // why the last start failed, while its retry is waited for
  std::optional<time_point> last_seen_;
  AudioPlan previous_plan_;
  std::unique_ptr<ControllerSession> session_;
  std::unique_ptr<ControllerSession> outgoing_;
  bool relisted_for_error_ = false;  // the running session's failure has had its listing
  time_point next_resolution_{};
  time_point next_in_call_{};
  time_point next_start_{};
  time_point health_due_{};
  std::uint32_t backoff_s_ = first_retry_s;
  std::uint32_t restarts_ = 0;
  std::vector<std::pair<Direction, std::optional<std::string>>> watch_list_;
};

}  // namespace

// The wait is rounded up to whole seconds and never shown below 1, so 1.2 s reads "2 s" and zero
// reads "1 s".
std::string retry_message(const std::string& reason, std::chrono::steady_clock::duration wait) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return "Could not start: " + reason + ". Retrying in " + std::to_string(std::max<long long>(seconds, 1)) + " s.";
}

std::string_view audio_plan_text(const AudioPlan& plan) {
  switch (plan.kind) {
    case AudioPlan::Kind::Idle: return "idle";
    case AudioPlan::Kind::NoMicrophone: return "no microphone";
    case AudioPlan::Kind::Standby: return "standby, waiting for an app to use the cable";
    case AudioPlan::Kind::OriginalMicrophone: return "original microphone";
    case AudioPlan::Kind::NoiseSuppression: return "noise suppression";
  }
  // Reached only for a value outside the listed kinds.
  return "idle";
}

// Empty ids are dropped and order is kept, so (nothing, speakers) gives one entry.
std::vector<std::optional<std::string>> collect_outputs(const std::optional<std::string>& first,
                                                        const std::optional<std::string>& second) {
  std::vector<std::optional<std::string>> out;
  if (first) out.push_back(first);
  if (second) out.push_back(second);
  return out;
}

Health session_health(ControllerSession& session) {
  ControllerSession::Processing p = session.swap_processing();
  auto to_ms = [](double samples) { return samples * 1000.0 / samples_per_second; };
  Health health;
  // Per 10 ms of audio that went through the engine, whatever the size of the chunks that carried it and
  // whichever chunk ran it; a second in which none went through falls back to the microphone chunks.
  double per = p.samples > 0 ? static_cast<double>(p.samples) / (samples_per_second / 100.0)
                             : static_cast<double>(p.blocks);
  // The average is per 10 ms of audio, that is per 480 samples at 48 kHz. For example, 4800
  // samples taking 20,000,000 ns give 2 ms; with no samples it is per block instead.
  health.processingAvgMs = per > 0 ? static_cast<double>(p.total_ns) / per / 1e6 : 0.0;
  health.processingMaxMs = static_cast<double>(p.max_ns) / 1e6;
  // Sample counts become milliseconds at 48 kHz, so 480 samples read as 10 ms.
  health.underrunMs = to_ms(static_cast<double>(session.underrun_samples()));
  health.droppedMs = to_ms(static_cast<double>(session.dropped_samples()));
  health.queuedMs = to_ms(static_cast<double>(session.longest_queue()));
  return health;
}

void run_controller(ControllerSetup& setup) { Controller(setup).run(); }

// Any exception is reported, the status is marked failed and the tray tooltip is set to the error
// state, so nothing still reads as running.
void controller_thread(ControllerSetup setup, const std::shared_ptr<ControllerEnd>& end) {
  try {
    run_controller(setup);
  } catch (const std::exception& e) {
    qm_core::report_failure(e.what(), "qm-controller");
    if (setup.status) set_controller_failed(*setup.status);
    // The tray would otherwise go on reading as running.
    if (setup.post_tooltip) setup.post_tooltip(std::string(run_state_tooltip(RunState::Error)));
  } catch (...) {
    qm_core::report_failure("unknown exception", "qm-controller");
    if (setup.status) set_controller_failed(*setup.status);
    if (setup.post_tooltip) setup.post_tooltip(std::string(run_state_tooltip(RunState::Error)));
  }
  // The setup is cleared before `finish`, so its channel and other shared parts are released
  // before any waiter is told the thread has ended.
  setup = ControllerSetup{};
  if (end) end->finish();
}

TooltipPoster tray_tooltip_poster(const AppHandle& app) {
  std::weak_ptr<Shell> weak = app;
  // Holds the shell weakly, so the controller never keeps it alive. The tooltip is posted to be
  // set on the shell's own thread.
  return [weak](std::string tooltip) {
    AppHandle shell = weak.lock();
    if (!shell) return;
    std::weak_ptr<Shell> again = shell;
    (void)shell->post([again, tooltip = std::move(tooltip)] {
      if (AppHandle target = again.lock()) (void)target->set_tray_tooltip(tray_icon_id, tooltip);
    });
  };
}

qm_core::Status start_controller(const AppHandle& app, AppState& state, const Settings& settings,
                                 std::shared_ptr<SessionFactory> sessions, std::shared_ptr<ControllerClock> clock) {
  auto [tx, rx] = controller_channel();
  ControllerSetup setup;
  setup.commands = std::move(rx);
  setup.status = state.status;
  setup.settings = settings;
  setup.post_tooltip = tray_tooltip_poster(app);
  setup.sessions = std::move(sessions);
  setup.clock = std::move(clock);
  auto end = std::make_shared<ControllerEnd>();
  // The setup sits in a shared_ptr inside the body and is moved out once, when the thread runs.
  auto body = [setup = std::make_shared<ControllerSetup>(std::move(setup)), end]() mutable {
    controller_thread(std::move(*setup), end);
  };
  auto thread = qm_core::start_thread("qm-controller", std::move(body));
  // If the thread cannot start, the state keeps its previous sender, thread and end.
  if (!thread) return qm_core::fail(thread.error());
  {
    // The sender is stored under its own mutex, and the thread and end under `controller_mutex`
    // afterwards; neither lock is held while the other is taken.
    std::lock_guard lock(state.controller_tx_mutex);
    state.controller_tx = std::move(tx);
  }
  std::lock_guard lock(state.controller_mutex);
  state.controller_thread = std::move(*thread);
  state.controller_end = std::move(end);
  return {};
}

}  // namespace qm_app
