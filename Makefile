# The front door: `make run` and `make test` are the whole set-up on a fresh
# Debian machine.
.PHONY: deps build run test asan tsan fuzz bench bench-idle bench-instr stress install package clean
.PHONY: image cluster-test

DEBIAN_PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libutf8proc-dev \
  curl python3 python3-h11 util-linux iproute2 $(if $(shell command -v node 2>/dev/null),,nodejs)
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
# The cluster test inside the suite runs three copies behind HAProxy, driven by
# wrk; the unit test follows the binary's system calls with strace.
test: EXTRA_PACKAGES += haproxy wrk strace

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# Load, flood and soak runs against the real binary on loopback; minutes
# long, so not part of CI. STRESS selects some of a..g (default: all).
stress: deps
	cmake --preset stress >/dev/null
	cmake --build --preset stress -j $(JOBS)
	bash stress/run.sh build/stress $(STRESS)

clean:
	rm -rf build

# Installs the binary and its systemd unit under PREFIX (default /usr/local);
# DESTDIR stages the same tree elsewhere.
PREFIX ?= /usr/local
install: build
	$(if $(DESTDIR),,$(SUDO)) cmake --install build/release --prefix $(PREFIX)

# Leaves the Debian package in build/release; dpkg-shlibdeps (from dpkg-dev)
# reads its dependencies off the binary.
package: EXTRA_PACKAGES += dpkg-dev
package: build
	cd build/release && cpack -G DEB
	@ls build/release/*.deb

# Fuzzes the request reader and whole connections, FUZZ_SECONDS (default 600) each, with clang's
# libFuzzer, ASan and UBSan, starting from a copy of the committed corpus;
# what it finds is left in build/fuzz/.
FUZZ_SECONDS ?= 600
fuzz: EXTRA_PACKAGES += clang-14 libclang-rt-14-dev
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target RequestReaderFuzzer ConnectionFuzzer
	rm -rf build/fuzz/corpus-request build/fuzz/corpus-connection
	mkdir -p build/fuzz/corpus-request build/fuzz/corpus-connection
	cp fuzz/corpus/request/* build/fuzz/corpus-request/
	cp fuzz/corpus/connection/* build/fuzz/corpus-connection/
	build/fuzz/fuzz/RequestReaderFuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=build/fuzz/ build/fuzz/corpus-request
	build/fuzz/fuzz/ConnectionFuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=build/fuzz/ build/fuzz/corpus-connection

# Benchmarks (README.md, "Benchmarks"). Each installs what it needs from Debian.
BENCH_PACKAGES := libbenchmark-dev python3

# The picture of the results (bench/plot.py) needs matplotlib.
bench bench-instr: BENCH_PACKAGES += python3-matplotlib
bench:
	$(MAKE) deps EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	JOBS=$(JOBS) bash bench/run-bench.sh

bench-idle:
	$(MAKE) deps EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	JOBS=$(JOBS) bash bench/run-idle.sh

bench-instr:
	$(MAKE) deps EXTRA_PACKAGES="$(BENCH_PACKAGES) valgrind strace"
	JOBS=$(JOBS) bash bench/run-instr.sh

# Several copies (deploy/README.md). `make image` builds the container image
# from the static binary with podman and leaves an OCI archive in build/;
# `make cluster-test` runs three copies in network namespaces behind HAProxy
# (CLUSTER=podman: the image instead of the binary).
IMAGE_PACKAGES := podman runc catatonit
image: EXTRA_PACKAGES += $(IMAGE_PACKAGES)
image: build
	bash deploy/image/build.sh build/release/hello-backend build

cluster-test: EXTRA_PACKAGES += haproxy wrk iproute2 curl python3 $(if $(filter podman,$(CLUSTER)),$(IMAGE_PACKAGES))
cluster-test: build
	$(if $(filter podman,$(CLUSTER)),bash deploy/image/build.sh build/release/hello-backend build)
	CLUSTER=$(or $(CLUSTER),process) CLUSTER_TIME_LIMITS=1 bash deploy/cluster/test.sh build/release/hello-backend
