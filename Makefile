# make run  — install what this machine lacks, build, start the desktop program
# make test — install what this machine lacks, build, run every test
SHELL := /bin/bash
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
JOBS := $(shell nproc)
WERROR := $(if $(filter true,$(CI)),ON,OFF)

.PHONY: run test build bootstrap test-asan format bench-search

run: build
	./build/dev/tavenodesk

test: build
	ctest --preset dev -j $(JOBS)

build: bootstrap
	@if [ ! -f build/dev/build.ninja ] || ! grep -q '^TAVENO_WERROR:BOOL=$(WERROR)$$' build/dev/CMakeCache.txt; then \
	  cmake --preset dev -DTAVENO_WERROR=$(WERROR); fi
	cmake --build build/dev -j $(JOBS)

bootstrap:
	@scripts/bootstrap

# make bench-search — the search benchmark over 100,000 messages (several minutes)
bench-search: build
	cmake --build build/dev --target bench_search_full

test-asan: bootstrap
	@[ -f build/asan/build.ninja ] || cmake --preset asan -DTAVENO_WERROR=$(WERROR)
	cmake --build build/asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
