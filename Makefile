# The two commands of the README:
#   make demo   installs what is missing, builds, and runs the demo push
#   make test   installs what is missing, builds both targets, runs every test
.PHONY: all deps native windows build test test-native test-windows demo clean

JOBS ?= 2

all: build

deps:
	@scripts/install-deps.sh

native: deps
	cmake --preset native >/dev/null
	cmake --build --preset native -j $(JOBS)

windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

build: native windows

test: build
	scripts/run-tests.sh

test-native: native
	scripts/run-tests.sh native

test-windows: windows
	scripts/run-tests.sh windows

demo: native
	scripts/demo.sh

clean:
	rm -rf build
