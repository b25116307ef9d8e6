# make run  — install what this machine lacks, build, start the desktop program
# make test — install what this machine lacks, build, run every test
# make bench — the release build (preset bench) and every benchmark at full size, then one table
SHELL := /bin/bash
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
JOBS := $(shell nproc)
# Warnings are errors in every build, so the session's own build and CI's clean checkout share one
# configuration and ccache serves one from the other.
WERROR ?= ON

.PHONY: run test build bootstrap test-asan format bench-search bench-calendar bench shots fixtures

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

# make bench-calendar — the calendar import, listing and reading at full size
bench-calendar: build
	cmake --build build/dev --target bench_calendar_full

# make bench — builds the benchmarks in the release tree build/bench (-O2 -DNDEBUG, same compiler
# and libraries as the dev tree) and runs them all at full size: bench/sync at 300, 2,000, 20,000
# and 50,000 messages, bench/search over 100,000, the JSON reader, the stdio bridge against the
# direct loopback call, the vector scan, the backup,
# the scheduler's batch work and one outreach pass, one cloud sync pass, the outreach pass, the deep
# read's writer and the first sync again with another process writing to the same disk, and the
# mail list with 5,000 cached rows in headless Chromium, then
# prints one summary table. The first run takes about 45 minutes on a shared 8-core machine,
# 11 of them notmuch indexing the search corpus; later runs reuse the kept corpus
# (build/bench/search-corpus) and take about 30 minutes, most of it our index fill over 100,000
# messages (about 22 minutes), which pauses between its short chunks as it does in the desk.
bench: bootstrap
	@[ -f build/bench/build.ninja ] || cmake --preset bench -DTAVENO_WERROR=$(WERROR)
	cmake --build build/bench -j $(JOBS) --target bench_all
	scripts/bench build/bench

test-asan: bootstrap
	@[ -f build/asan/build.ninja ] || cmake --preset asan -DTAVENO_WERROR=$(WERROR)
	cmake --build build/asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# make fixtures — rewrites the tracked fixtures that follow the backend's own texts (the page's
# sign-in refusals in ui/test/fixtures/cloud_error_texts.json); the tests only compare, so a
# changed text fails until this ran and the diff was read
fixtures: build
	TAVENO_WRITE_FIXTURES=1 ctest --preset dev -R '^PageTexts\.SignInRefusalsMatchThePageFixture$$' --output-on-failure

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# make shots — the gallery: every screen in the real window, light, dark and at the smallest
# window size, as PNG files in build/shots with an index.html beside them (a tool for looking)
shots: build
	cd ui && TAVENODESK=$(CURDIR)/build/dev/src/app/tavenodesk-automation \
	  TAVENO_TEST_SERVERS=$(CURDIR)/build/dev/tests/support/taveno-test-servers \
	  TZ=UTC LANG=en_US.UTF-8 node journeys/shots.mjs $(CURDIR)/build/shots
