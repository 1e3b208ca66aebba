# Front door for newcomers and CI: `make run` and `make test` do all the set-up.
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
PROXY_ARGS ?=

# Compiles go through ccache when it is installed, keyed by content and
# relative to the checkout, so another clone of the same sources reuses them.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CMAKE_C_COMPILER_LAUNCHER ?= $(CCACHE)
export CMAKE_CXX_COMPILER_LAUNCHER ?= $(CCACHE)
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
endif

.PHONY: deps build run test test-asan test-tsan bench fuzz windows test-windows dist-windows clean

deps:
	@sh scripts/install-deps.sh

build/%/CMakeCache.txt:
	cmake --preset $* -DVP_WERROR=$(WERROR) >/dev/null

build: deps build/release/CMakeCache.txt
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/proxy/proxy $(PROXY_ARGS)

test: build
	ctest --preset release -j $(JOBS)

test-asan: deps build/asan/CMakeCache.txt
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: deps build/tsan/CMakeCache.txt
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench:
	@sh scripts/install-deps.sh bench
	$(MAKE) build
	sh bench/run.sh

FUZZ_SECONDS ?= 60
fuzz:
	@sh scripts/install-deps.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target control_decoder_fuzz control_server_fuzz proxy_port_fuzz
	sh fuzz/run.sh $(FUZZ_SECONDS)

# Windows programs, cross-built with MinGW-w64. The libraries Debian ships no
# MinGW build of are built once into a cache outside the checkout; when the
# cached set changes (a new library version), or the folder was configured
# without the test programs, it is configured afresh.
windows:
	@prefix=$$(sh scripts/windows-deps.sh) && \
	if ! grep -qxF "VP_WINDOWS_DEPS:PATH=$$prefix" build/windows/CMakeCache.txt 2>/dev/null || \
	   ! grep -qxF "VP_BUILD_TESTS:BOOL=ON" build/windows/CMakeCache.txt; then \
	  cmake --preset windows --fresh -DVP_WERROR=$(WERROR) -DVP_WINDOWS_DEPS:PATH="$$prefix" >/dev/null; \
	fi
	cmake --build --preset windows -j $(JOBS)

# The Windows build under Wine, in the test network namespace: its unit tests,
# then the end-to-end suites of the release build against proxy.exe and
# blockctl.exe.
test-windows: windows build
	JOBS=$(JOBS) sh scripts/windows-test.sh build/windows build/release

# A zip for Windows users: both programs, README's Windows section and the
# licence texts of everything linked into them.
dist-windows: windows
	sh scripts/dist-windows.sh build/windows build/varnel-windows.zip

clean:
	rm -rf build
