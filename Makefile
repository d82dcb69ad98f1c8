# The two set-up commands: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORO_WERROR=ON

.PHONY: run test build deps deb format

# Only the program and the window it offers to share: a first configure leaves the unit
# tests and benchmarks out, and a build tree that `make test` made keeps them.
run:
	./scripts/install-deps run
	[ -f $(BUILD)/CMakeCache.txt ] || $(CONFIGURE) -DTALVORO_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target talvoro test_window
	./scripts/run-talvoro $(BUILD)

deps:
	./scripts/install-deps test

build: deps
	$(CONFIGURE) -DTALVORO_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	./scripts/run-tests $(BUILD)

# The Debian package, built apart in build-deb/ with Debian's hardening flags.
deb:
	./scripts/install-deps run
	./scripts/make-deb

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/unit/*.cpp' 'tests/unit/*.h' 'tests/tools/*.cpp' 'tests/win/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
