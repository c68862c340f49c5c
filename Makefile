# The front door: `make run` and `make test` are the whole set-up on a fresh
# Debian machine.
.PHONY: deps build run test asan tsan fuzz bench bench-idle bench-instr stress install package clean

DEBIAN_PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libutf8proc-dev
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
JOBS ?= $(shell nproc)

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/hello-backend

test: build
	ctest --preset release

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

clean:
	rm -rf build

# Benchmarks (README.md, "Benchmarks"). Each installs what it needs from Debian.
BENCH_PACKAGES := libbenchmark-dev python3

bench:
	$(MAKE) deps EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	JOBS=$(JOBS) bash bench/run-bench.sh

bench-idle:
	$(MAKE) deps EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	JOBS=$(JOBS) bash bench/run-idle.sh

bench-instr:
	$(MAKE) deps EXTRA_PACKAGES="$(BENCH_PACKAGES) valgrind strace"
	JOBS=$(JOBS) bash bench/run-instr.sh
