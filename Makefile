# The commands people expect; the build itself is CMake + Ninja in
# build/host (unit tests, host tools) and build/arm (the image).
HOST_BUILD := build/host
ARM_BUILD  := build/arm
# The benchmarks' own configuration: the host build optimised, without
# sanitizers or assertions, so that the figures measure the code.
BENCH_BUILD := build/bench
JOBS       ?= $(shell nproc)
PYTHON     := /usr/bin/python3
# The firmware file once the kernel is built; until then the same wrapper
# around the boot probe.
FIRMWARE   := $(ARM_BUILD)/image/quenday.img
RUN_IMAGE  ?= $(if $(wildcard $(FIRMWARE)),$(FIRMWARE),$(ARM_BUILD)/tests/fixtures/bootprobe/bootprobe_small.img)

.PHONY: all deps build host arm run run-image check test unit system clean bench bench-build bench-qobi \
        bench-xz bench-sched bench-proc bench-procfs bench-pty bench-events bench-vfs bench-image bench-netdev bench-web bench-tcp bench-sock bench-serial bench-velmor bench-ipv4 fuzz

all: build

deps:
	@sh scripts/deps.sh

$(HOST_BUILD)/build.ninja:
	cmake -S . -B $(HOST_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-host.cmake

$(ARM_BUILD)/build.ninja:
	cmake -S . -B $(ARM_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm.cmake

$(BENCH_BUILD)/build.ninja:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-host.cmake \
	    -DQUENDAY_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release \
	    "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"

host: $(HOST_BUILD)/build.ninja
	cmake --build $(HOST_BUILD) -j $(JOBS)

# IMAGE_EXTRA=dir adds the files of dir to the built-in archive (the same
# paths below its root); without it the archive has none.
arm: $(ARM_BUILD)/build.ninja
	@cmake -S . -B $(ARM_BUILD) -DQUENDAY_IMAGE_EXTRA="$(if $(IMAGE_EXTRA),$(abspath $(IMAGE_EXTRA)))" >/dev/null
	cmake --build $(ARM_BUILD) -j $(JOBS)
	$(PYTHON) tools/check_freestanding_headers.py $(ARM_BUILD)

build: host arm

run: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory run-image

# A separate make, so that the image is chosen after the build.
run-image:
	$(PYTHON) tests/system/run.py $(RUN_IMAGE) $(if $(INITRD),-initrd $(INITRD))

# Unit tests on the host, then the system tests in QEMU.
check: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory unit system

unit:
	cd $(HOST_BUILD) && ctest --output-on-failure -j $(JOBS)

system:
	$(PYTHON) -m pytest -q -p no:cacheprovider -n $(JOBS) --dist loadfile tests/system

# Every benchmark in turn, from the optimised build, each reporting against
# its reference measured in the same run (bench/).
BENCH_TARGETS := xz_bench slab_bench crypto_bench vadudevud_bench vek_bench quorm_cli qobid qobi tovrad wexl halvo

bench-build: $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)

bench: bench-build arm
	$(BENCH_BUILD)/bench/xz_bench
	$(BENCH_BUILD)/bench/slab_bench
	$(BENCH_BUILD)/bench/crypto_bench
	$(BENCH_BUILD)/bench/vadudevud_bench
	$(BENCH_BUILD)/bench/vek_bench
	sh bench/quorm/run.sh $(BENCH_BUILD)/userland/quorm/quorm
	cmake --build $(BENCH_BUILD) --target firewall_bench
	$(PYTHON) bench/sched/run.py
	$(PYTHON) bench/procfs/run.py
	$(PYTHON) bench/pty/run.py
	$(PYTHON) bench/image_boot/run.py
	$(PYTHON) bench/tovrad/run.py
	$(PYTHON) bench/halvo/run.py
	@$(MAKE) --no-print-directory bench-qobi
	@$(MAKE) --no-print-directory bench-web

# The web interface in headless chromium against the host run of the
# server: page loads against plain static fetches, RPC batching.
bench-velmor: host
	node bench/velmor/run.js

# The kernel's XZ decoder against xz -d on the same payload.
bench-xz: bench-build
	$(BENCH_BUILD)/bench/xz_bench $(BENCH_ARGS)

# The bus benchmark next to Debian's dbus-daemon; installs its own packages
# (bench/qobi/deps.sh) and configures again so that the build sees them.
bench-qobi: $(BENCH_BUILD)/build.ninja
	@sh bench/qobi/deps.sh
	cmake -S . -B $(BENCH_BUILD)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target qobi_bench
	$(BENCH_BUILD)/bench/qobi/qobi_bench $(BENCH_ARGS)

# The web server against Debian's nginx-light and the bus client, in one
# run on the host; fetches wrk and nginx for itself (bench/web/README.md).
bench-web: $(BENCH_BUILD)/build.ninja
	@sh bench/web/deps.sh $(BENCH_BUILD)/web-tools
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target hastrel cgi-io mirrad qobid qobi quorm_cli velmor_modules \
	    web_bus_client
	$(PYTHON) bench/web/run.py -b $(BENCH_BUILD) $(BENCH_ARGS)

# Context switches between two kernel threads in the guest against the
# guest's null system call (bench/sched/README.md).
bench-sched: arm
	$(PYTHON) bench/sched/run.py $(BENCH_ARGS)

# fork+exec+wait, a null system call and a signal round trip on our kernel
# against qemu-arm-static on the host kernel (bench/proc/README.md).
bench-proc: arm
	$(PYTHON) bench/proc/run.py $(BENCH_ARGS)

# BusyBox's ps -e over 200 more processes in the guest against the same
# program under qemu-arm-static on the host (bench/procfs/README.md).
bench-procfs: arm
	$(PYTHON) bench/procfs/run.py $(BENCH_ARGS)

# Pty throughput (raw MB/s, canonical lines/s) in the guest against the
# same program under qemu-arm-static on the host (bench/pty/README.md).
bench-pty: arm
	$(PYTHON) bench/pty/run.py $(BENCH_ARGS)

# Frames through virtio-net against lo, link dumps against the host kernel
# (bench/netdev/README.md).
bench-netdev: arm
	$(PYTHON) bench/netdev/run.py $(BENCH_ARGS)

# Bulk MB/s and connections/s through virtio-net and hostfwd, against the
# guest's and the host kernel's loop-back (bench/tcp/README.md).
bench-tcp: arm
	$(PYTHON) bench/tcp/run.py $(BENCH_ARGS)

# UDP round trips and ping through virtio-net against the same on the
# guest's lo, in one boot (bench/ipv4/README.md).
bench-ipv4: arm
	$(PYTHON) bench/ipv4/run.py $(BENCH_ARGS)

# The image's boot to its console prompt against BusyBox's own init with
# one askfirst line, both from the same image (bench/image_boot/README.md).
bench-image: arm
	$(PYTHON) bench/image_boot/run.py $(BENCH_ARGS)

# The eventfd ping-pong through epoll: the kernel under QEMU against the
# same armhf program under qemu-arm-static.
bench-events: arm
	$(PYTHON) bench/events/run.py $(BENCH_ARGS)

# File-system calls on the kernel against qemu-arm-static (bench/vfs/run.py).
bench-vfs: arm
	$(PYTHON) bench/vfs/run.py $(BENCH_ARGS)

# Socketpair round trips, stream MB/s, descriptor passes and bus calls on
# the kernel against qemu-arm-static on the host (bench/sock/README.md).
bench-sock: arm
	$(PYTHON) bench/sock/run.py $(BENCH_ARGS)

# Bytes/s written to ttyAMA0 by a program on the kernel against a bare
# guest loop writing the PL011's data register (bench/serial/README.md).
bench-serial: arm
	$(PYTHON) bench/serial/run.py $(BENCH_ARGS)

# Long fuzz runs of the script interpreter's compiler, loader and VM (a short
# run of each is among the unit tests): the seeded mutation fuzzer, then
# libFuzzer when clang is installed. FUZZ_RUNS and FUZZ_TIME set the length.
# Then TCP's input path (headers, options, states) under the sanitizers,
# TCP_FUZZ_RUNS mutations of each script segment from a new seed.
FUZZ_RUNS ?= 1000000
FUZZ_TIME ?= 600
TCP_FUZZ_RUNS ?= 20000
fuzz: host
	TCP_FUZZ_SEED=$$(date +%s) TCP_FUZZ_RUNS=$(TCP_FUZZ_RUNS) $(HOST_BUILD)/net/ipv4/tcp_test \
	    --gtest_filter='TcpInputFuzz.*'
	$(HOST_BUILD)/userland/quorm/quorm_fuzz -seed $$(date +%s) -runs $(FUZZ_RUNS)
	@if [ -x $(HOST_BUILD)/userland/quorm/quorm_fuzzer ]; then \
	    echo sh userland/quorm/tests/libfuzzer_run.sh $(HOST_BUILD)/userland/quorm/quorm_fuzzer \
	        $(HOST_BUILD)/userland/quorm/quorm_fuzz -max_total_time=$(FUZZ_TIME); \
	    sh userland/quorm/tests/libfuzzer_run.sh $(HOST_BUILD)/userland/quorm/quorm_fuzzer \
	        $(HOST_BUILD)/userland/quorm/quorm_fuzz -max_total_time=$(FUZZ_TIME); \
	fi

clean:
	rm -rf build
