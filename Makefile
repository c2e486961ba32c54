# Front door: `make demo` and `make check` install what is missing, build, and run.
BUILD   ?= build
JOBS    ?= $(shell getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
CMAKE   ?= cmake
RELEASE := $(BUILD)/release
CHECK   := $(BUILD)/check
ASAN    := $(BUILD)/asan
TSAN    := $(BUILD)/tsan
CLANG   := $(BUILD)/clang
LIBCXX  := $(BUILD)/libcxx
PORTABLE := $(BUILD)/portable
MACOS   := $(BUILD)/macos
PREFIX  ?= /usr/local
DESTDIR ?=
# The product alone (build/release) needs only the build dependencies and
# only warns; the builds of `make check` have the tests and the developer
# warnings, as errors.
PRODUCT := -DDRELK_TESTS=OFF -DDRELK_DEVELOPER=OFF
DEV     := -DDRELK_TESTS=ON -DDRELK_DEVELOPER=ON
# ctest, then the reason of every skipped test.
CTEST   := $(CURDIR)/scripts/run-tests.sh

# Root builds as the owner of the tree, so that `sudo make install` in a
# user's clone leaves a build the user can build over and clean: through
# sudo, or util-linux's setpriv where there is no sudo.
ifeq ($(shell id -u),0)
OWNER_UID := $(shell ls -nd . | awk '{ print $$3 }')
OWNER_GID := $(shell ls -nd . | awk '{ print $$4 }')
ifneq ($(OWNER_UID),0)
ifneq ($(shell command -v sudo),)
AS_OWNER := sudo -u '\#$(OWNER_UID)' --
else
AS_OWNER := setpriv --reuid=$(OWNER_UID) --regid=$(OWNER_GID) --init-groups --
endif
endif
endif

.PHONY: all deps check-deps build check-build check test asan tsan demo bench clean install uninstall clang libcxx deb \
  portable macos

all: build

deps:
	@scripts/install-deps.sh build

check-deps:
	@scripts/install-deps.sh check

build: deps
	$(AS_OWNER) $(CMAKE) -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PRODUCT) >/dev/null
	$(AS_OWNER) $(CMAKE) --build $(RELEASE) -j $(JOBS)

# The release build with every test.
test: check-build
	$(CTEST) $(CHECK) $(JOBS)

check-build: check-deps
	$(CMAKE) -S . -B $(CHECK) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV) >/dev/null
	$(CMAKE) --build $(CHECK) -j $(JOBS)

asan: check-deps
	$(CMAKE) -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DDRELK_SANITIZE=ON $(DEV) >/dev/null
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) $(ASAN) $(JOBS)

# ThreadSanitizer on the tests whose code runs on threads (the walk, the scan
# and stale-link searches, the worker pool, the dialogue and the command-line
# runs that search with threads, as tests/CMakeLists.txt names them), in the
# tests and in every drelk they run.
tsan: check-deps
	$(CMAKE) -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELK_TSAN=ON $(DEV) >/dev/null
	$(CMAKE) --build $(TSAN) -j $(JOBS) --target drelk_tests
	TSAN_OPTIONS=halt_on_error=1 $(CTEST) $(TSAN) $(JOBS) -L threads

# On Linux the paths of macOS too, and the macOS cross build; a Mac takes
# those paths and builds natively.
ifeq ($(shell uname -s),Linux)
MACOS_CHECKS := portable macos
endif
check: test asan tsan clang libcxx fuzz-smoke $(MACOS_CHECKS)

# Every test with the calls of Linux alone (openat2, O_PATH, renameat2) left
# out: the paths that macOS, which has none of them, takes.
portable: check-deps
	$(CMAKE) -S . -B $(PORTABLE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELK_PORTABLE=ON $(DEV) >/dev/null
	$(CMAKE) --build $(PORTABLE) -j $(JOBS)
	$(CTEST) $(PORTABLE) $(JOBS)

# drelk and its tests cross-compiled and linked for macOS, aarch64 and
# x86_64, warnings as errors. The first run installs zig and builds Lua, RE2
# and GoogleTest into ${XDG_CACHE_HOME:-~/.cache}/drelk-macos (a few
# minutes); later runs take about a minute.
macos:
	@scripts/install-deps.sh macos
	scripts/macos-cross.sh $(MACOS) $(JOBS)

# clang with libstdc++: the whole build and every test, warnings as errors.
clang: check-deps
	$(CMAKE) -S . -B $(CLANG) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ $(DEV) >/dev/null
	$(CMAKE) --build $(CLANG) -j $(JOBS)
	$(CTEST) $(CLANG) $(JOBS)

# clang with libc++, the standard library of macOS: every source file, tests
# included, is compiled (the object library drelk_compile_check). Nothing is
# linked, since Debian builds RE2 and GoogleTest against libstdc++, whose
# std::string differs from libc++'s.
libcxx: check-deps
	$(CMAKE) -S . -B $(LIBCXX) -DCMAKE_BUILD_TYPE=Debug $(DEV) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ >/dev/null
	$(CMAKE) --build $(LIBCXX) -j $(JOBS) --target drelk_compile_check
	@echo "libc++: every source file compiles"

# PREFIX and DESTDIR as usual: make install PREFIX=/usr DESTDIR=/tmp/pkg.
# The program is stripped; each PREFIX below each DESTDIR gets a manifest of
# its own in $(RELEASE).
install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) -DACTION=install -DBUILD="$(abspath $(RELEASE))" \
	  -DPREFIX="$(PREFIX)" -P cmake/install.cmake

# Removes what `make install` put below the same PREFIX and DESTDIR, and the
# directories it created there once they are empty; fails naming each file it
# could not remove. Where nothing was installed it says so and succeeds.
uninstall:
	DESTDIR="$(DESTDIR)" $(CMAKE) -DACTION=uninstall -DBUILD="$(abspath $(RELEASE))" \
	  -DPREFIX="$(PREFIX)" -P cmake/install.cmake

# The source package and build/deb/drelk_VERSION_ARCH.deb, linted and checked.
deb:
	@scripts/install-deps.sh deb
	@$(AS_OWNER) scripts/build-deb.sh $(BUILD)/deb

demo: build
	@scripts/demo.sh $(RELEASE)/drelk

# Sizes and options for bench/run.sh: make bench BENCH_ARGS="large --cold"
BENCH_ARGS ?=
bench: build
	@scripts/install-deps.sh bench
	@bench/run.sh $(RELEASE) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)

# ---- Fuzzing and the valgrind run ----
FUZZ               := $(BUILD)/fuzz
SAFETY             := $(BUILD)/safety
FUZZ_CXX           ?= clang++
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 15

.PHONY: fuzz fuzz-build fuzz-smoke valgrind crash

fuzz-build: check-deps
	$(CMAKE) -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DDRELK_SANITIZE=ON -DDRELK_FUZZ=ON -DDRELK_TESTS=OFF -DDRELK_DEVELOPER=ON >/dev/null
	$(CMAKE) --build $(FUZZ) -j $(JOBS) --target fuzzers

# Every fuzz target side by side for FUZZ_SECONDS: make fuzz FUZZ_SECONDS=600
fuzz: fuzz-build
	@fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

# The short run for `make check`; skipped, saying so, where no libFuzzer is.
fuzz-smoke: check-deps
	@if fuzz/run.sh --can-build $(FUZZ_CXX); then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS); \
	else echo "fuzz-smoke: skipped: $(FUZZ_CXX) cannot link libFuzzer targets"; fi

# The command-line tests with every drelk run under valgrind.
valgrind: check-deps
	$(CMAKE) -S . -B $(SAFETY) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELK_SANITIZE=OFF $(DEV) >/dev/null
	$(CMAKE) --build $(SAFETY) -j $(JOBS)
	@tests/valgrind.sh $(SAFETY) $(JOBS)

# The crash test at length: larger fixtures, and a second kill in the run
# after each kill. `make check` runs it short.
crash: check-build
	cd $(CHECK) && DRELK_CRASH_LONG=1 ctest -R '/Crash\.' --output-on-failure -j $(JOBS)
