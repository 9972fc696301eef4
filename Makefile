# The commands people expect; the build itself is CMake + Ninja in
# build/host (unit tests, host tools) and build/arm (the image).
HOST_BUILD := build/host
ARM_BUILD  := build/arm
JOBS       ?= $(shell nproc)
PYTHON     := /usr/bin/python3
# The firmware file once the kernel is built; until then the same wrapper
# around the boot probe.
FIRMWARE   := $(ARM_BUILD)/image/quenday.img
RUN_IMAGE  ?= $(if $(wildcard $(FIRMWARE)),$(FIRMWARE),$(ARM_BUILD)/tests/fixtures/bootprobe/bootprobe_small.img)

.PHONY: all deps build host arm run run-image check test unit system clean bench bench-qobi bench-xz bench-sched

all: build

deps:
	@sh scripts/deps.sh

$(HOST_BUILD)/build.ninja:
	cmake -S . -B $(HOST_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-host.cmake

$(ARM_BUILD)/build.ninja:
	cmake -S . -B $(ARM_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm.cmake

host: $(HOST_BUILD)/build.ninja
	cmake --build $(HOST_BUILD) -j $(JOBS)

arm: $(ARM_BUILD)/build.ninja
	cmake --build $(ARM_BUILD) -j $(JOBS)

build: host arm

run: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory run-image

# A separate make, so that the image is chosen after the build.
run-image:
	$(PYTHON) tests/system/run.py $(RUN_IMAGE)

# Unit tests on the host, then the system tests in QEMU.
check: deps
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory unit system

unit:
	cd $(HOST_BUILD) && ctest --output-on-failure -j $(JOBS)

system:
	$(PYTHON) -m pytest -q -p no:cacheprovider -n $(JOBS) --dist loadfile tests/system

# Every benchmark in turn, each reporting against its reference measured in
# the same run (bench/).
bench: build
	$(HOST_BUILD)/bench/xz_bench
	$(HOST_BUILD)/bench/slab_bench
	$(HOST_BUILD)/bench/crypto_bench
	$(HOST_BUILD)/bench/vadudevud_bench
	$(HOST_BUILD)/bench/vek_bench
	cmake --build $(HOST_BUILD) --target quorm_bench
	cmake --build $(HOST_BUILD) --target firewall_bench
	$(PYTHON) bench/sched/run.py
	@$(MAKE) --no-print-directory bench-qobi

# The kernel's XZ decoder against xz -d on the same payload.
bench-xz: host
	$(HOST_BUILD)/bench/xz_bench $(BENCH_ARGS)

# The bus benchmark next to Debian's dbus-daemon; installs its own packages
# (bench/qobi/deps.sh) and configures again so that the build sees them.
bench-qobi: $(HOST_BUILD)/build.ninja
	@sh bench/qobi/deps.sh
	cmake -S . -B $(HOST_BUILD)
	cmake --build $(HOST_BUILD) -j $(JOBS) --target qobi_bench
	$(HOST_BUILD)/bench/qobi/qobi_bench $(BENCH_ARGS)

# Context switches between two kernel threads in the guest against the
# guest's null system call (bench/sched/README.md).
bench-sched: arm
	$(PYTHON) bench/sched/run.py $(BENCH_ARGS)

clean:
	rm -rf build
