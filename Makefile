# The set-up commands of the README. Each installs what is missing, configures and builds first.
#   make run    build everything optimised in build/ and start the desktop app
#   make test   build everything once in build-test/ with AddressSanitizer and
#               UndefinedBehaviorSanitizer, then run every test once, headless
#   make soak   the same build as `make test`, then the long transfer-integrity matrices (label
#               soak: every size, path impairment, stack and family through the engine's stack)
#               and the fuzz targets' whole budgets
#   make bench  build optimised in build/ and run the benchmarks
#   make demo   build optimised in build/ and start the app against a local fake of the service
#               and a loopback server (scripts/demo): sign-in, connect and the store on any machine
#   make install [PREFIX=/usr/local] [DESTDIR=]  install the optimised build
#   make package  a Debian package of it (build/vexlane_<version>_<arch>.deb), then its check
#               (cmake/check_package.py: control fields, links, pages, hardened programs)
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

PREFIX     ?= /usr/local
# The optimised build has the benchmarks only for `make bench`, which installs their packages.
BENCH      ?= OFF

.PHONY: all deps deps-test deps-bench deps-demo configure build run demo configure-test build-test test soak bench \
	install package clean

all: build

# The package sets of scripts/install-deps: building and running; the tests; the benchmarks.
deps:
	@scripts/install-deps build
deps-test:
	@scripts/install-deps build test
deps-bench:
	@scripts/install-deps build bench
deps-demo:
	@scripts/install-deps build demo

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEX_BUILD_BENCH=$(BENCH) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./desktop_runner

demo: deps-demo build
	@scripts/demo $(BUILD)

# One build of everything with AddressSanitizer and UndefinedBehaviorSanitizer. The debugging
# optimisation level (-Og: a fifth less compile time than -O1) and line tables only keep the
# reports exact and the build short; lld links the large sanitized test programs faster than the
# default linker. No benchmarks here. The test programs' own files (cases, fixtures, fakes) are
# compiled without optimisation and without line tables: they are about half of the build's
# compile time and little of the tests' run time, which is spent in the code under test, and a
# failed expectation names its file and line by itself (a sanitizer report names the test
# function, and the code under test keeps its lines).
# UndefinedBehaviorSanitizer's null, alignment and dynamic-type checks are left out of those files
# and of the app's UI code (app/): they cost about a third of these objects' compile time (they
# guard every member access), and there they find little that the other checks miss: a null
# dereference still stops with AddressSanitizer's report, and x86-64 takes unaligned loads. The
# engine, the core, the toolkit and base, where packets and profiles are parsed, keep every check.
# The programs' library paths are written as DT_RPATH: the sanitizer's dlopen interceptor makes
# the runtime, not the program, the caller of dlopen, and the loader searches a program's
# DT_RUNPATH only for its own calls, so the core found by its bare name would be missed.
configure-test: deps-test
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" \
	  -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DVEX_TEST_CODE_FLAGS="-O0 -g0" \
	  -DVEX_LEAN_CHECK_FLAGS="-fno-sanitize=vptr,null,alignment" -DVEX_SANITIZE=ON -DVEX_BUILD_BENCH=OFF \
	  -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -Wl,--disable-new-dtags" \
	  -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld \
	  $(CMAKE_ARGS) >/dev/null

build-test: configure-test
	@cmake --build $(TEST_BUILD) -j $(JOBS)

# Every test once (but the soak matrices), in a private network namespace, with one private Xvfb
# display and one session bus for the whole run (the GTK tests need both). GTK's accessibility
# bridge stays off: it would only talk to an accessibility bus nobody runs here.
test: build-test
	cd $(TEST_BUILD) && NO_AT_BRIDGE=1 $(ISOLATED) dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j $(JOBS) \
	  -LE soak --output-log Testing/Temporary/LastTestOutput.log $(CTEST_ARGS)

# The soak matrices alone, two at a time: each moves up to 64 MiB per case through namespaces of
# its own, and running more at once would only measure the machine.
soak: build-test
	cd $(TEST_BUILD) && $(ISOLATED) ctest --output-on-failure -j 2 -L soak \
	  --output-log Testing/Temporary/LastSoakOutput.log $(CTEST_ARGS)

bench: deps-bench
	@$(MAKE) --no-print-directory build BENCH=ON
	@scripts/run-benchmarks $(BUILD)

install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	@cd $(BUILD) && rm -f vexlane_*.deb && cpack -G DEB && python3 $(CURDIR)/cmake/check_package.py vexlane_*.deb

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
