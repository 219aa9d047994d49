# The set-up commands of the README. Each installs what is missing, configures and builds first.
#   make run    build everything and start the desktop app
#   make test   build everything and run every test headless, then the sanitizer unit tests
#   make bench  build optimised and run the benchmarks
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=
# Tests run in a private network namespace with only loopback up: they never reach another host.
ISOLATED   := $(CURDIR)/scripts/run-isolated

.PHONY: all deps configure build run test test-main test-asan bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./desktop_runner

test: test-main test-asan

# GTK tests need a display and a session bus: one private Xvfb and one bus for the whole run.
test-main: build
	cd $(BUILD) && $(ISOLATED) dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The engine and the core under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVEX_SANITIZE=ON -DVEX_CORE_ONLY=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(ISOLATED) ctest --output-on-failure -j $(JOBS) -L unit $(CTEST_ARGS)

bench: build

	@scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
