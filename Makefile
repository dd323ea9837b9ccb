# Front door of the build: every target installs what is missing first.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test test-fast test-drive sanitize demo bench fuzz soak clean FORCE

all: build

deps:
	@sh tools/install-deps.sh

# The build is configured afresh whenever CMAKE_FLAGS differ from those it was configured
# with (a flag left out then falls back to its default).
$(BUILD)/build.ninja: $(BUILD)/cmake-flags
	rm -f $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

$(BUILD)/cmake-flags: FORCE
	@mkdir -p $(BUILD)
	@echo '$(CMAKE_FLAGS)' | cmp -s - $@ || echo '$(CMAKE_FLAGS)' > $@

FORCE:

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Every test through CTest, then the whole suite again under the sanitizers, then a few
# seconds of each fuzz target.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) sanitize
	sh tests/fuzz/run.sh 5

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# backup and restore on /dev/fd0 of a virtual machine booting the stock kernel; its packages
# are installed for this target only.
test-drive: build
	@sh tools/install-deps.sh qemu-system-x86 linux-image-amd64 busybox-static cpio
	python3 tests/drive/run_cases.py $(BUILD)

sanitize: deps
	cmake -S . -B build-asan -G Ninja -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

demo: build
	sh tools/demo.sh $(BUILD)

bench: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS)
	sh bench/run.sh build-release
	python3 bench/damage_peers.py build-release

fuzz: deps
	sh tests/fuzz/run.sh $${FUZZ_SECONDS:-60}

# The long campaigns: the engine's fault campaign, then the seeded damage campaign of
# SOAK_RUNS restores (default 10,000) under the sanitizer build, in parallel, as one table.
soak: build
	QV_SOAK=1 $(BUILD)/tests/test_scenarios --gtest_brief=1 --gtest_filter='FaultCampaign.*'
	cmake -S . -B build-asan -G Ninja -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	sh tests/scenarios/soak.sh build-asan $${SOAK_RUNS:-10000} $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-release build-fuzz
