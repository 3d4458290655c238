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

.PHONY: run test deps build build-asan build-tsan test-unit test-asan test-tsan fuzz bench \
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

# The quick checks first, so a badly formatted file fails in seconds.
test: format-check build
	ctest --preset release -j $(JOBS)
	$(MAKE) tidy
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz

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

# Each fuzz target runs for a short fixed time from its checked-in seeds.
fuzz: deps $(BUILD_FUZZ)/build.ninja
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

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
