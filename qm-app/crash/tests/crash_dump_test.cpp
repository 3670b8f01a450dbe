/*
 * Tests the crash-dump hand-off inside this process: prepare_crash_dumps opens a CrashDumpState
 * for a folder, crash_dump_writer runs on its own thread, and request_fault_dump,
 * request_failure_dump and record_failure ask it for dumps, until close_crash_dumps lets it end.
 * DumpHandOff owns a state and its writer for one test. Several tests set the state's fields
 * (set_up, busy, writer_thread_id, last_sequence, wait_limit, done_write) to force a refusal, a
 * timeout or a stale answer, then check which files appear. Dumps are parsed with the test reader
 * and, where installed, obj2yaml.
 */
#include "qm-app/crash/crash_dump.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "minidump_reader.hpp"
#include "qm-app/crash/crash_files.hpp"
#include "qm-app/crash/crash_handling.hpp"
#include "qm-app/support/version.hpp"
#include "qm-core/log.hpp"
#include "qm-core/thread.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

namespace fs = std::filesystem;
using testing::read_minidump;
using testing::read_text;
using testing::TestFolder;

// These values only shape the file names via prepare_crash_dumps; the dump itself records the real
// process id, as AFaultDumpDescribesTheProcess checks.
constexpr std::uint64_t kStart = 1765000000;
constexpr pid_t kPid = 4242;

// This is the kernel thread id, the kind stored in writer_thread_id and in the dump's thread list;
// std::this_thread::get_id is not that id.
pid_t tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A prepared hand-off with its writer thread, ended with the test.
class DumpHandOff {
 public:
  // The constructor spins until the writer thread has stored its id, so each test starts with the
  // writer running and known to the state.
  explicit DumpHandOff(const fs::path& crashes) {
    EXPECT_TRUE(prepare_crash_dumps(state, crashes, kStart, kPid));
    auto t = qm_core::start_thread("qm-crash-dump", [this] { crash_dump_writer(state); });
    EXPECT_TRUE(t.has_value());
    writer = std::move(*t);
    while (state.writer_thread_id.load() == 0) std::this_thread::yield();
  }
  // The state is closed before the join, because the join waits for crash_dump_writer to return
  // once close_crash_dumps has run.
  ~DumpHandOff() {
    close_crash_dumps(state);
    writer.join();
  }
  CrashDumpState state;
  std::thread writer;
};

// Only the .txt files count here: the panic texts, not the dumps.
std::vector<std::string> panic_texts(const fs::path& crashes) {
  std::vector<std::string> texts;
  for (const auto& f : list_crash_dumps_in(crashes))
    if (f.path.extension() == ".txt") texts.push_back(read_text(f.path));
  return texts;
}

// The body runs on a thread with a name, so texts and log lines show "qm-controller". A failed
// ASSERT returns only from this helper.
void run_on(const char* name, std::function<void()> body) {
  auto t = qm_core::start_thread(name, std::move(body));
  ASSERT_TRUE(t.has_value());
  t->join();
}

TEST(CrashDump, PathsNameTheRun) {
  // The path is folder/crash-START-PID.dmp, with -panic before .dmp for failure dumps: 17 and 99
  // give crash-17-99.dmp.
  EXPECT_EQ(crash_dump_path("/c", 17, 99, false), fs::path("/c/crash-17-99.dmp"));
  EXPECT_EQ(crash_dump_path("/c", 0, 99, true), fs::path("/c/crash-0-99-panic.dmp"));
}

TEST(CrashDump, OnlyTheFirstFailureAsksForADump) {
  TestFolder dir;
  DumpHandOff hand_off(dir.path());
  qm_core::log::ScopedCapture capture;
  const auto panic_dump = crash_dump_path(dir.path(), kStart, kPid, true);

  run_on("qm-controller", [&] { record_failure(hand_off.state, dir.path(), {"first", "", std::source_location::current()}); });
  ASSERT_TRUE(fs::exists(panic_dump));
  EXPECT_EQ(fs::status(panic_dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A failure only gives the -panic dump, never the fault dump's name.
  EXPECT_FALSE(fs::exists(crash_dump_path(dir.path(), kStart, kPid, false)));
  // Removing the dump makes the second failure's missing dump observable.
  fs::remove(panic_dump);

  run_on("qm-controller", [&] { record_failure(hand_off.state, dir.path(), {"second", "", std::source_location::current()}); });
  EXPECT_FALSE(fs::exists(panic_dump));

  const auto texts = panic_texts(dir.path());
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& text : texts) {
    EXPECT_TRUE(text.starts_with(fmt::format("Quellmark {} panicked at ", version_text))) << text;
    // Both failures come from lambdas in this file, so source_location puts __FILE__ into the
    // "panicked at" line.
    EXPECT_NE(text.find("\nthread: qm-controller\npanicked at " __FILE__ ":"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nbacktrace:\n   0: "), std::string::npos) << text;
  }
  const auto lines = capture.sink().lines();
  // Each failure logs exactly one error line on the logging target, whether or not it got a dump.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, qm_core::log::Level::Error);
    EXPECT_EQ(line.target, "Quellmark::logging");
    EXPECT_TRUE(line.message.starts_with("panic on thread 'qm-controller': panicked at " __FILE__ ":")) << line.message;
  }
  EXPECT_TRUE(lines[0].message.ends_with(":\nfirst"));
  EXPECT_TRUE(lines[1].message.ends_with(":\nsecond"));
}

TEST(CrashDump, UnnamedThreadsAndTheReportedName) {
  TestFolder dir;
  CrashDumpState not_set_up;
  qm_core::log::ScopedCapture capture;
  // A plain std::thread has no name set, so it is reported as 'unnamed'; the second call passes
  // "qm-render", which is reported instead.
  std::thread([&] { record_failure(not_set_up, dir.path(), {"lost", "", std::source_location::current()}); }).join();
  std::thread([&] { record_failure(not_set_up, dir.path(), {"gone", "qm-render", std::source_location::current()}); }).join();
  EXPECT_TRUE(capture.sink().contains(qm_core::log::Level::Error, "panic on thread 'unnamed': panicked at"));
  EXPECT_TRUE(capture.sink().contains(qm_core::log::Level::Error, "panic on thread 'qm-render': panicked at"));
  // Without a hand-off: texts and lines, never a dump.
  EXPECT_EQ(panic_texts(dir.path()).size(), 2u);
  // Both listed files are the texts, so a state that was never prepared yields no dump at all.
  EXPECT_EQ(list_crash_dumps_in(dir.path()).size(), 2u);
}

// For each blocked case the first request is refused; after unblocking, a second request is
// refused too, and last_sequence stays 0: the blocked attempt spent the run's one failure dump
// without sending anything.
TEST(CrashDump, AFirstFailureThatCannotAskStillUsesUpTheRunsFailureDump) {
  struct Case {
    const char* name;
    std::function<void(CrashDumpState&)> block, unblock;
  };
  pid_t writer_id = 0;
  const Case cases[] = {
      {"before the hand-off is set up", [](CrashDumpState& s) { s.set_up = false; },
       [](CrashDumpState& s) { s.set_up = true; }},
      {"on the writer thread",
       [&](CrashDumpState& s) {
         // The real writer id is kept, then the calling thread is made to look like the writer.
         writer_id = s.writer_thread_id.load();
         s.writer_thread_id = tid();
       },
       [&](CrashDumpState& s) { s.writer_thread_id = writer_id; }},
      {"while another dump is under way", [](CrashDumpState& s) { s.busy = true; },
       [](CrashDumpState& s) { s.busy = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder dir;
    DumpHandOff hand_off(dir.path());
    c.block(hand_off.state);
    EXPECT_FALSE(request_failure_dump(hand_off.state));
    c.unblock(hand_off.state);
    EXPECT_FALSE(request_failure_dump(hand_off.state));
    EXPECT_EQ(hand_off.state.last_sequence.load(), 0u);
    EXPECT_FALSE(fs::exists(crash_dump_path(dir.path(), kStart, kPid, true)));
  }
}

// Answer 77 is left in the done pipe with last_sequence at 100. A request made after that carries
// a later number, so the wait must skip 77 and end only on its own answer.
TEST(CrashDump, AStaleAnswerDoesNotEndALaterWait) {
  TestFolder dir;
  DumpHandOff hand_off(dir.path());
  // The answer to an earlier request whose requester gave up.
  const std::uint64_t stale = 77;
  // The 8 bytes are one std::uint64_t, the size of an answer.
  ASSERT_EQ(::write(hand_off.state.done_write, &stale, sizeof(stale)), 8);
  hand_off.state.last_sequence = 100;
  EXPECT_TRUE(request_failure_dump(hand_off.state));
  EXPECT_TRUE(fs::exists(crash_dump_path(dir.path(), kStart, kPid, true)));
  // busy is cleared once the writer has answered, so the hand-off is free again.
  EXPECT_FALSE(hand_off.state.busy.load());
}

TEST(CrashDump, AFaultWhileADumpIsUnderWayGetsNoDumpOfItsOwn) {
  TestFolder dir;
  DumpHandOff hand_off(dir.path());
  // The short limit keeps any wait inside the request to 20 ms.
  hand_off.state.wait_limit = std::chrono::milliseconds(20);
  hand_off.state.busy = true;  // another thread's dump, still being written
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  EXPECT_FALSE(request_fault_dump(hand_off.state, &info, nullptr));
  EXPECT_TRUE(hand_off.state.busy.load());  // still the other thread's
  EXPECT_TRUE(list_crash_dumps_in(dir.path()).empty());
}

TEST(CrashDump, AWriterThatAnswersLateDoesNotBlockLaterDumps) {
  TestFolder dir;
  CrashDumpState state;
  ASSERT_TRUE(prepare_crash_dumps(state, dir.path(), kStart, kPid));
  state.wait_limit = std::chrono::milliseconds(20);
  // Any id other than the caller's stands for a writer; since none runs yet, the request can only
  // time out.
  state.writer_thread_id = 1;  // a writer that has not picked anything up yet
  // The failure's requester gives up.
  EXPECT_FALSE(request_failure_dump(state));
  // The requester gave up but busy stays set, because the queued request still owns the hand-off.
  EXPECT_TRUE(state.busy.load());
  // The writer comes round: it writes that dump, clears busy, and the next fault gets its own.
  auto writer = qm_core::start_thread("qm-crash-dump", [&] { crash_dump_writer(state); });
  ASSERT_TRUE(writer.has_value());
  // The normal limit is restored before the next request, so it waits for a real answer.
  state.wait_limit = crash_dump_wait;
  siginfo_t info{};
  info.si_signo = SIGILL;
  while (state.busy.load()) std::this_thread::yield();
  EXPECT_TRUE(request_fault_dump(state, &info, nullptr));
  EXPECT_TRUE(fs::exists(crash_dump_path(dir.path(), kStart, kPid, true)));
  // Both dumps exist: the late -panic one and the SIGILL fault dump, whose exception code is the
  // signal number.
  const auto dump = read_minidump(read_text(crash_dump_path(dir.path(), kStart, kPid, false)));
  ASSERT_TRUE(dump && dump->exception);
  EXPECT_EQ(dump->exception->code, static_cast<std::uint32_t>(SIGILL));
  close_crash_dumps(state);
  writer->join();
}

// A request from the writer thread would wait on the only thread able to answer it, so both kinds
// are refused before anything is sent.
TEST(CrashDump, TheWriterNeverAsksForItsOwnDump) {
  TestFolder dir;
  CrashDumpState state;
  ASSERT_TRUE(prepare_crash_dumps(state, dir.path(), kStart, kPid));
  state.writer_thread_id = tid();  // this thread plays the writer
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  EXPECT_FALSE(request_fault_dump(state, &info, nullptr));
  EXPECT_FALSE(request_failure_dump(state));
  EXPECT_FALSE(state.busy.load());
  EXPECT_EQ(state.last_sequence.load(), 0u);  // nothing was sent
  close_crash_dumps(state);
}

TEST(CrashDump, MissingFolderLeavesNothingAndDoesNotHang) {
  TestFolder dir;
  DumpHandOff hand_off(dir / "absent");
  siginfo_t info{};
  info.si_signo = SIGBUS;
  EXPECT_FALSE(request_fault_dump(hand_off.state, &info, nullptr));
  // The refused request leaves busy clear, so later requests are not blocked.
  EXPECT_FALSE(hand_off.state.busy.load());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The GNU build id of the running program, as the loader sees it.
std::vector<std::uint8_t> own_build_id() {
  std::vector<std::uint8_t> id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        // Returning 0 moves past named entries; the program is the entry with an empty name.
        if (info->dlpi_name && info->dlpi_name[0] != '\0') return 0;  // the program is the unnamed first entry
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_NOTE) continue;
          // dlpi_addr is the load offset; adding p_vaddr gives the note segment's address in
          // memory.
          auto* p = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          auto* end = p + info->dlpi_phdr[i].p_memsz;
          // Each note is a header, a name padded to 4 bytes and a descriptor padded to 4. A name
          // size of 5 moves 8, and a 20-byte id moves 20.
          while (p + sizeof(ElfW(Nhdr)) <= end) {
            auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const auto* name = p + sizeof(*n);
            const auto* desc = name + ((n->n_namesz + 3) & ~3u);
            if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4)
              static_cast<std::vector<std::uint8_t>*>(out)->assign(desc, desc + n->n_descsz);
            p = desc + ((n->n_descsz + 3) & ~3u);
          }
        }
        // Returning 1 stops the walk after the program's entry.
        return 1;
      },
      &id);
  return id;
}

TEST(CrashDump, AFaultDumpDescribesTheProcess) {
  TestFolder dir;
  DumpHandOff hand_off(dir.path());
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  info.si_addr = reinterpret_cast<void*>(0x10);
  ucontext_t context;
  ::getcontext(&context);
  ASSERT_TRUE(request_fault_dump(hand_off.state, &info, &context));

  const auto path = crash_dump_path(dir.path(), kStart, kPid, false);
  const auto bytes = read_text(path);
  const auto dump = read_minidump(bytes);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->architecture, 9);
  EXPECT_EQ(dump->platform, 0x8201u);
  EXPECT_TRUE(dump->system_text.starts_with("Linux ")) << dump->system_text;
  EXPECT_EQ(dump->pid, static_cast<std::uint32_t>(::getpid()));
  const auto now = static_cast<std::uint32_t>(::time(nullptr));
  EXPECT_LE(dump->create_time, now);
  // create_time must fall in the last 24 hours, so a zero or garbage time fails.
  EXPECT_GT(dump->create_time, now - 24 * 3600);  // this test program started today

  ASSERT_TRUE(dump->exception);
  EXPECT_EQ(dump->exception->thread_id, static_cast<std::uint32_t>(tid()));
  EXPECT_EQ(dump->exception->code, static_cast<std::uint32_t>(SIGSEGV));
  EXPECT_EQ(dump->exception->flags, static_cast<std::uint32_t>(SEGV_MAPERR));
  EXPECT_EQ(dump->exception->address, 0x10u);

  // Every thread, this one with the registers it was given and its stack.
  EXPECT_GE(dump->threads.size(), 2u);
  const testing::DumpThread* me = nullptr;
  for (const auto& t : dump->threads)
    if (t.id == static_cast<std::uint32_t>(tid())) me = &t;
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->rsp, static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RSP]));
  EXPECT_EQ(me->rip, static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RIP]));
  EXPECT_EQ(me->context_flags & 0x0010000fu, 0x0010000fu);
  EXPECT_EQ(dump->exception->context_rva != 0, true);
  EXPECT_LE(me->stack_start, me->rsp);
  EXPECT_GT(me->stack_start + me->stack_size, me->rsp);
  // The stack copy is bounded, here by 256 KiB at most.
  EXPECT_LE(me->stack_size, 256u * 1024);
  bool stack_in_memory = false;
  // The thread's stack also appears in the memory list with the same start and size.
  for (const auto& m : dump->memory) stack_in_memory |= m.start == me->stack_start && m.size == me->stack_size;
  EXPECT_TRUE(stack_in_memory);

  // The program first, with the build id the loader knows; the system's libraries after it.
  ASSERT_FALSE(dump->modules.empty());
  // The first module is the program, named by the /proc/self/exe link, with the build id the
  // loader reports.
  EXPECT_EQ(fs::path(dump->modules[0].name), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(dump->modules[0].build_id, own_build_id());
  EXPECT_FALSE(dump->modules[0].build_id.empty());
  bool libc = false;
  for (const auto& m : dump->modules) libc |= m.name.find("libc.so") != std::string::npos;
  EXPECT_TRUE(libc);
  EXPECT_NE(dump->maps.find("[stack]"), std::string::npos);
}

TEST(CrashDump, ToolsReadTheDumpAndRejectACutOne) {
  if (std::system("command -v obj2yaml >/dev/null 2>&1") != 0) GTEST_SKIP() << "obj2yaml is not installed";
  TestFolder dir;
  DumpHandOff hand_off(dir.path());
  ASSERT_TRUE(request_failure_dump(hand_off.state));
  const auto path = crash_dump_path(dir.path(), kStart, kPid, true);
  // The full dump must convert cleanly, and its YAML lists the streams by type.
  const auto whole = "obj2yaml '" + path.string() + "' > '" + (dir / "dump.yaml").string() + "' 2>&1";
  EXPECT_EQ(std::system(whole.c_str()), 0);
  const auto yaml = read_text(dir / "dump.yaml");
  EXPECT_NE(yaml.find("Type:            ThreadList"), std::string::npos);
  EXPECT_NE(yaml.find("Type:            ModuleList"), std::string::npos);
  EXPECT_NE(yaml.find("Type:            LinuxMaps"), std::string::npos);
  // A failure dump has no exception stream.
  EXPECT_EQ(yaml.find("Type:            Exception"), std::string::npos);

  // Halving the file must make obj2yaml fail.
  fs::resize_file(path, fs::file_size(path) / 2);
  const auto cut = "obj2yaml '" + path.string() + "' > /dev/null 2>&1";
  EXPECT_NE(std::system(cut.c_str()), 0);
}

}  // namespace
}  // namespace qm_app
