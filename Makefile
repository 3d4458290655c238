# The two set-up commands: `make run` and `make test`.
#
# Every tree is configured from a preset of CMakePresets.json (`cmake --preset <name>`), which
# holds the options, the compiler and the binary folder of each; the folders here are the
# presets' binaryDir.
BUILD      := build
BUILD_ASAN := build-asan
BUILD_TSAN := build-tsan
BUILD_FUZZ := build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 20
CLANG_FORMAT ?= clang-format-14
# The sources clang-format keeps in shape.
FORMAT_FILES = find src tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0

.PHONY: run test deps build build-asan build-tsan build-fuzz test-unit test-asan test-tsan fuzz bench \
        format format-check tidy

deps:
	@bash scripts/install-deps.sh

# A tree is configured once and again whenever the presets change.
$(BUILD)/build.ninja: CMakePresets.json
	cmake --preset release

build: deps $(BUILD)/build.ninja
	cmake --build --preset release -j $(JOBS)

run: build
	./$(BUILD)/src/app/tarnwick

# Every tree, its tests, clang-tidy and the fuzzers, one step after another (scripts/run-tests.sh),
# with the time of each step printed at the end.
test:
	@JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) MAKE="$(MAKE)" bash scripts/run-tests.sh

test-unit: build
	ctest --preset unit -j $(JOBS)

$(BUILD_ASAN)/build.ninja: CMakePresets.json
	cmake --preset asan

build-asan: deps $(BUILD_ASAN)/build.ninja
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

$(BUILD_TSAN)/build.ninja: CMakePresets.json
	cmake --preset tsan

build-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build --preset tsan -j $(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

$(BUILD_FUZZ)/build.ninja: CMakePresets.json
	cmake --preset fuzz

build-fuzz: deps $(BUILD_FUZZ)/build.ninja
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target runs for a short fixed time from its checked-in seeds.
fuzz: build-fuzz
	bash scripts/run-fuzzers.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) $(JOBS)

bench: build
	bash scripts/run-benches.sh $(BUILD)

format: deps
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) -i

format-check: deps
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

# clang-tidy reads the compile commands of the release tree; it needs the tree configured, not
# built.
tidy: deps $(BUILD)/build.ninja
	bash scripts/run-tidy.sh $(BUILD) $(JOBS)
