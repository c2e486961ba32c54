# Front door: `make demo` and `make check` install what is missing, build, and run.
BUILD   ?= build
JOBS    ?= $(shell getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
CMAKE   ?= cmake
RELEASE := $(BUILD)/release
ASAN    := $(BUILD)/asan
CLANG   := $(BUILD)/clang
LIBCXX  := $(BUILD)/libcxx
PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: all deps check-deps build check test asan demo bench clean install uninstall clang libcxx

all: build

deps:
	@scripts/install-deps.sh build

check-deps:
	@scripts/install-deps.sh check

build: deps
	$(CMAKE) -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(CMAKE) --build $(RELEASE) -j $(JOBS)

test: check-deps build
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

asan: check-deps
	$(CMAKE) -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DDRELK_SANITIZE=ON >/dev/null
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

check: test asan clang libcxx fuzz-smoke

# clang with libstdc++: the whole build and every test, warnings as errors.
clang: check-deps
	$(CMAKE) -S . -B $(CLANG) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	$(CMAKE) --build $(CLANG) -j $(JOBS)
	cd $(CLANG) && ctest --output-on-failure -j $(JOBS)

# clang with libc++, the standard library of macOS: every source file, tests
# included, is compiled. Nothing is linked, since Debian builds RE2 and
# GoogleTest against libstdc++, whose std::string differs from libc++'s.
libcxx: check-deps
	$(CMAKE) -S . -B $(LIBCXX) -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ >/dev/null
	$(MAKE) -s -C $(LIBCXX) -j $(JOBS) $$($(MAKE) -s -C $(LIBCXX) help | sed -n 's/^\.\.\. \(.*\.o\)$$/\1/p')
	@echo "libc++: every source file compiles"

# PREFIX and DESTDIR as usual: make install PREFIX=/usr DESTDIR=/tmp/pkg
install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(RELEASE) --prefix "$(PREFIX)"

# Removes what the last `make install` listed in its manifest; give the same
# DESTDIR as to the install.
uninstall:
	DESTDIR="$(DESTDIR)" $(CMAKE) -DMANIFEST="$(CURDIR)/$(RELEASE)/install_manifest.txt" -P cmake/install.cmake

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

.PHONY: fuzz fuzz-build fuzz-smoke valgrind

fuzz-build: check-deps
	$(CMAKE) -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DDRELK_SANITIZE=ON -DDRELK_FUZZ=ON -DDRELK_TESTS=OFF >/dev/null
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
	$(CMAKE) -S . -B $(SAFETY) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELK_SANITIZE=OFF >/dev/null
	$(CMAKE) --build $(SAFETY) -j $(JOBS)
	@tests/valgrind.sh $(SAFETY) $(JOBS)
