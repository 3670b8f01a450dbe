# Two set-up commands on a fresh machine: `make run` and `make test`. Every target that builds or runs
# something installs what it needs first (scripts/install-deps does nothing when all is in place).
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=
# Where `make install` puts the program (per user, like the installer package): see README.
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build run install uninstall package test test-release test-asan test-tsan test-live bench quality fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

$(ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON $(CMAKE_FLAGS)

# The ThreadSanitizer tree builds only the tests labelled "threaded" and what they link.
$(TSAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TSAN=ON -DQM_TOOLS=OFF $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run

# An installed copy in PREFIX: the program and its files in PREFIX/lib/quellmark, a link in PREFIX/bin, the
# menu entry and the icon in PREFIX/share; PREFIX/lib/quellmark/uninstall removes it again. Installing needs
# only the built tree (and the ONNX Runtime library it ships), not the dependency step: a tree not yet
# configured is built first.
install:
	@[ "$(PREFIX)" != /.local ] || { echo "HOME is not set: name the place with PREFIX=..." >&2; exit 1; }
	@[ -f "$(BUILD)/CMakeCache.txt" ] || $(MAKE) build
	cmake --build "$(BUILD)" -j $(JOBS) --target quellmark qm-dtln-model qm-debug-info
	cmake --install "$(BUILD)" --prefix "$(PREFIX)"

uninstall:
	"$(PREFIX)/lib/quellmark/uninstall"

# The installer package, its signature and the release manifest, in $(BUILD)/package.
package: build
	cmake --build $(BUILD) --target qm-package

test: deps test-release test-asan test-tsan

# The live tests (labels "pulse" and "pipewire") each run alone (RUN_SERIAL), so the machine's other tests do not
# starve the audio path under judgement. `make test` still leaves out the ones that hold the path from the
# microphone to the cable to sample-exact continuity for a long take (a minute of pass-through, 20 s, the
# engines against the offline enhancer) and the echo calls (the session's minute and the program's 20 s, which
# ask for no 50 ms of silence): on this shared machine a run now and
# then loses 1–80 ms to a stall of the whole machine, as the README says. On PipeWire the sample-exact tests
# stay out too: its graph drops, repeats or silences whole periods (1024 or 256 samples) in the test
# devices' own paths, which a plain recording of the test microphone shows too. The PipeWire echo tests stay
# out as well: in CI each once measured under 10 dB of echo reduction (9.4 and 9.9 dB), where on this machine
# idle, and in a whole local run of the suite, they measure about 40 dB (the session) and over 100 dB (the
# program, with low-power's gate). So does PipeWire's copy of the server-stop test: stopping the whole graph
# for 150 ms leaves its test devices dropping and repeating periods for a while after, and the delay it judges
# ends up to 27 ms off either way (2 of 6 idle runs failed before the render side's pad rule changed, 1 of 5
# after). `make test-live` runs every live test on both servers.
LIVE_ONLY_TESTS = OwnClockKeepsItsDelay|SampleExactForAMinute|TheWholeTakeSampleExact|TheCableCarriesWhatTheOfflineEnhancer|KeepsTheCallRunning|ACallGoesOn
PIPEWIRE_ONLY_LIVE = ^pipewire:.*(SampleExact|TheWholeTake|OfflineEnhancer|Echo|AfterTheServerStops)
CTEST_SELECT = -E '$(PIPEWIRE_ONLY_LIVE)|$(LIVE_ONLY_TESTS)'
# The sanitizer tree runs the live tests of the audio layer on PulseAudio, without the minute-long takes and
# without the one that asks a session's first seconds for no underrun at all; the end-to-end tests of the
# program with a sound server judge a running program by its audio, which the instrumented build is too slow
# to deliver in time; they run in the release tree, as do those of the installed copy.
ASAN_CTEST_SELECT = -LE pipewire -E 'TheWholeTake|KeepsTheCallRunning|OwnClockKeepsItsDelay|CountsNoUnderrun|^AppAudio\.|AppCallThroughChanges|AppEnhancedAudio|InstalledCopy'

test-release: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(CURDIR)/scripts/with-pulseaudio ctest --output-on-failure -j $(JOBS) $(CTEST_SELECT)

test-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CURDIR)/scripts/with-pulseaudio ctest --output-on-failure -j $(JOBS) $(ASAN_CTEST_SELECT)

test-live: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(CURDIR)/scripts/with-pulseaudio ctest --output-on-failure -L 'pulse|pipewire'

# A data race report fails the test (ThreadSanitizer's exit code). The one suppression file covers races
# inside ONNX Runtime only, which is not built with the sanitizer (see the file).
test-tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threaded-tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/qm-engine/standard/tsan.supp" ctest -L threaded -LE 'pulse|pipewire' --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD) --target bench
	scripts/with-pulseaudio $(BUILD)/qm-win/qm-latency 60
	scripts/with-pipewire $(BUILD)/qm-win/qm-latency 60

# SI-SDR of every engine on synthetic noisy speech, against the published networks run directly.
quality: build
	cmake --build $(BUILD) --target quality

# The libFuzzer targets (clang, ASan+UBSan): the weight loader, the settings reader and every reader of
# outside input in the application (update manifest, release version, minisign key and signature,
# second-start message, feedback request, upload answers), each run for FUZZ_SECONDS from a generated seed
# corpus. The targets run side by side, each writing to $(FUZZ_BUILD)/fuzz/logs/<target>.log (a failing one's
# end is shown). Every target runs even when another found something; a finding is left as
# $(FUZZ_BUILD)/fuzz/<target>-crash-... (the settings reader's in build-fuzz/settings-findings/) and
# fails the run. CI runs it briefly: make fuzz FUZZ_SECONDS=25
# The targets link qm-core, whose results are std::expected: clang 16 has what libstdc++ 12's std::expected
# needs but still announces the older concepts level, so the feature macro is raised by hand (as
# run-settings-fuzz does).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
APP_FUZZ_TARGETS = manifest release-version minisign-key minisign-signature second-start feedback-request upload
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$(FUZZ_CC) \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-builtin-macro-redefined" \
	  -DQM_SANITIZE=ON -DQM_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qm-native-fuzz-load-weights qm-native-fuzz-seeds qm-app-fuzz
	mkdir -p $(FUZZ_BUILD)/fuzz/corpus-load-weights
	$(FUZZ_BUILD)/fuzz/qm-native-fuzz-seeds $(FUZZ_BUILD)/fuzz/corpus-load-weights
	$(FUZZ_BUILD)/fuzz/qm-app-fuzz-seeds $(FUZZ_BUILD)/fuzz
	mkdir -p $(FUZZ_BUILD)/fuzz/logs
	running=; \
	ASAN_OPTIONS=detect_leaks=1 $(FUZZ_BUILD)/fuzz/qm-native-fuzz-load-weights -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=600000 -timeout=20 -rss_limit_mb=4096 -artifact_prefix=$(FUZZ_BUILD)/fuzz/ \
	  $(FUZZ_BUILD)/fuzz/corpus-load-weights > $(FUZZ_BUILD)/fuzz/logs/load-weights.log 2>&1 & running="load-weights:$$!"; \
	qm-app/fuzz/run-settings-fuzz $(FUZZ_SECONDS) > $(FUZZ_BUILD)/fuzz/logs/settings.log 2>&1 & running="$$running settings:$$!"; \
	for t in $(APP_FUZZ_TARGETS); do \
	  ASAN_OPTIONS=detect_leaks=1 $(FUZZ_BUILD)/fuzz/qm-app-fuzz-$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 \
	    -rss_limit_mb=2048 -artifact_prefix=$(FUZZ_BUILD)/fuzz/$$t- $(FUZZ_BUILD)/fuzz/corpus-$$t \
	    > $(FUZZ_BUILD)/fuzz/logs/$$t.log 2>&1 & running="$$running $$t:$$!"; \
	done; \
	failed=; \
	for r in $$running; do \
	  t=$${r%%:*}; \
	  if wait $${r#*:}; then echo "fuzz $$t: $$(tail -n 1 $(FUZZ_BUILD)/fuzz/logs/$$t.log)"; \
	  else failed="$$failed $$t"; tail -n 60 $(FUZZ_BUILD)/fuzz/logs/$$t.log; fi; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: findings in:$$failed (inputs in $(FUZZ_BUILD)/fuzz/)" >&2; exit 1; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
