# The set-up commands of the README. Each installs what is missing, configures and builds first.
#   make run    build everything optimised in build/ and start the desktop app
#   make test   build everything optimised in build/ and run every test headless, then the
#               engine's and the core's unit tests under the sanitizers in build-test/
#   make bench  build optimised in build/ and run the benchmarks
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=
# Tests run in a private network namespace with only loopback up: they never reach another host.
ISOLATED   := $(CURDIR)/scripts/run-isolated

# The sanitizers' options for every test process and the programs it starts: the leak checker's
# suppressions for what system libraries keep until exit, UBSan's stacks. Which tests check for
# leaks is set per library in cmake/vex_targets.cmake.
export LSAN_OPTIONS  = suppressions=$(CURDIR)/cmake/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1

.PHONY: all deps configure build run configure-test build-test test test-main test-sanitized bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./desktop_runner

# Every test runs on the optimised build; the engine's and the core's unit tests run once more
# under AddressSanitizer and UndefinedBehaviorSanitizer (little optimisation keeps the reports
# exact). The app and the toolkit are not in the sanitizer run yet.
configure-test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DVEX_SANITIZE=ON $(CMAKE_ARGS) >/dev/null

build-test: configure-test
	@cmake --build $(TEST_BUILD) -j $(JOBS) --target engine_test tarnwick-core_test fuzz_targets

test: test-main test-sanitized

# GTK tests need a display and a session bus: one private Xvfb and one bus for the whole run.
test-main: build
	cd $(BUILD) && $(ISOLATED) dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-sanitized: build-test
	cd $(TEST_BUILD) && $(ISOLATED) ctest --output-on-failure -j $(JOBS) -L unit -R '^(engine|tarnwick-core)\.' $(CTEST_ARGS)

bench: build
	@scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
