# Front door: `make demo` and `make check` install what is missing, build, and run.
BUILD   ?= build
JOBS    ?= $(shell getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
CMAKE   ?= cmake
RELEASE := $(BUILD)/release
ASAN    := $(BUILD)/asan

.PHONY: all deps build check test asan demo bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	$(CMAKE) -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(CMAKE) --build $(RELEASE) -j $(JOBS)

test: build
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

asan: deps
	$(CMAKE) -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DDRELK_SANITIZE=ON >/dev/null
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

check: test asan

demo: build
	@scripts/demo.sh $(RELEASE)/drelk

bench: build
	@bench/run.sh $(RELEASE)

clean:
	rm -rf $(BUILD)
