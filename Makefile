# The two set-up commands: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps format

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORO_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-talvoro $(BUILD)

test: build
	./scripts/run-tests $(BUILD)

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/unit/*.cpp' 'tests/unit/*.h' 'tests/tools/*.cpp' 'tests/win/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
