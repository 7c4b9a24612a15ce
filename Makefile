# The README's commands. `make test` builds with the sanitizers and runs every test.
BUILD ?= build
DEPS  = cmake ninja-build g++ flex bison libgtest-dev libgmock-dev libbenchmark-dev \
        libsqlite3-dev libcctz-dev tzdata clang libclang-rt-14-dev python3 strace dpkg-dev \
        chromium libical-dev pkg-config python3-icalendar python3-holidays python3-dateutil
JOBS ?= $(shell nproc)

.PHONY: test deps configure build clean demo

deps:
	@missing=$$(for p in $(DEPS); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing: $$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing build dependencies; run as root:"; \
	    echo "  apt-get install -y $$missing"; exit 1; \
	  fi; \
	fi

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The short fuzz run comes first so that CTest's summary closes the output.
test: build
	$(MAKE) fuzz
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The fuzz targets: a clang build of their own (libFuzzer). The schedule
# language runs for about a minute, the readers of files from disk (message
# catalogs, the compiled security file, keyed data files with their index) and
# of the other outside input (options files and the word splitter, typed dates,
# return-code expressions, zone names and compiled zone files, iCalendar files
# and recurrence rules) for about 20
# seconds each, every one on its seed corpus copied to a scratch directory.
# The catalogs' seeds include the ones just built in the tree.
FUZZ_RUN = -seed=1 -len_control=0 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVZ_SANITIZE=ON \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link"
	cmake --build build-fuzz --target fuzz_schedlang fuzz_catalog fuzz_security fuzz_keyed \
	  fuzz_options fuzz_dates fuzz_rcexpr fuzz_zone fuzz_ical -j $(JOBS)
	rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus && cp fuzz/schedlang/corpus/* build-fuzz/corpus/
	# Thousands of unclosed "(" or "<<" cost the scanner time quadratic in the
	# text's length (each one looks for its closing mark up to the end): slow,
	# not stuck, so the schedule language gets a longer timeout than the others.
	VZ_TREE=$(CURDIR)/$(BUILD)/tree build-fuzz/fuzz/schedlang/fuzz_schedlang \
	  -max_total_time=60 -max_len=4096 $(FUZZ_RUN) -timeout=30 build-fuzz/corpus
	rm -rf build-fuzz/corpus-catalog && mkdir -p build-fuzz/corpus-catalog && \
	  cp fuzz/catalog/corpus/* build-fuzz/corpus-catalog/ && \
	  for c in $(BUILD)/tree/catalog/C/*.cat; do \
	    if [ -f "$$c" ]; then cp "$$c" build-fuzz/corpus-catalog/tree-$$(basename "$$c"); fi; \
	  done
	build-fuzz/fuzz/catalog/fuzz_catalog -max_total_time=20 -max_len=16384 $(FUZZ_RUN) \
	  build-fuzz/corpus-catalog
	rm -rf build-fuzz/corpus-security && mkdir -p build-fuzz/corpus-security && \
	  cp fuzz/security/corpus/* build-fuzz/corpus-security/
	build-fuzz/fuzz/security/fuzz_security -max_total_time=20 -max_len=8192 $(FUZZ_RUN) \
	  build-fuzz/corpus-security
	rm -rf build-fuzz/corpus-keyed && mkdir -p build-fuzz/corpus-keyed && \
	  cp fuzz/keyed/corpus/* build-fuzz/corpus-keyed/
	build-fuzz/fuzz/keyed/fuzz_keyed -max_total_time=20 -max_len=32768 $(FUZZ_RUN) \
	  build-fuzz/corpus-keyed
	for t in options dates rcexpr zone ical; do \
	  rm -rf build-fuzz/corpus-$$t && mkdir -p build-fuzz/corpus-$$t && \
	    cp fuzz/$$t/corpus/* build-fuzz/corpus-$$t/ && \
	  VZ_TREE=$(CURDIR)/build-fuzz/tree build-fuzz/fuzz/$$t/fuzz_$$t -max_total_time=20 \
	    -max_len=8192 $(FUZZ_RUN) build-fuzz/corpus-$$t || exit 1; \
	done

# The fault campaigns (faults/README.md): 10,000 damaged copies of a realistic
# installation, and five writers killed at 100 random instants and failed at
# 50 each. Each prints one line of figures and fails when it found a crash,
# hang, sanitizer report, silent damage, or a database left mixed or lost.
# They run a build of their own, optimised and with the same sanitizers as the
# tests' (ASan and UBSan), linked statically with the sanitizer runtimes and
# not position-independent, so that each of their thousands of process starts
# costs less; `make test` runs a small sample of both on the tests' build.
CAMP_BUILD ?= build-camp
CAMP_FLAGS = -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g1" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -g1" -DVZ_SANITIZE=ON -DVZ_TESTS=OFF \
  "-DCMAKE_EXE_LINKER_FLAGS=-static-libasan -static-libubsan -no-pie"
CORRUPT_ARGS ?=
CRASH_ARGS ?=
.PHONY: camp-build corrupt crash
camp-build: deps
	cmake -S . -B $(CAMP_BUILD) -G Ninja $(CAMP_FLAGS)
	cmake --build $(CAMP_BUILD) -j $(JOBS) --target vezerira vezerira-admin vz_catalogs vz_zoneinfo
corrupt: camp-build
	python3 faults/corrupt.py --build $(CAMP_BUILD) $(CORRUPT_ARGS)
crash: camp-build
	python3 faults/crash.py --build $(CAMP_BUILD) $(CRASH_ARGS)

# The demo: a plain build of the programs (no sanitizers), a new installation
# under build/demo holding the schedules and calendars of examples/demo/, and
# one selection run for Monday 28 December 2026, a date chosen so that every
# kind of run cycle of the examples has something to show.
demo: deps
	cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=OFF
	cmake --build build-demo -j $(JOBS) --target vezerira vezerira-admin vz_catalogs vz_zoneinfo vz_man
	rm -rf build/demo
	build-demo/tree/bin/vezerira-admin init --home build/demo --cpu MASTER
	build/demo/bin/vezerira-admin --home build/demo load-calendars examples/demo/calendars.txt
	build/demo/bin/vezerira-admin --home build/demo load-schedules \
	  examples/demo/master.txt examples/demo/fta1.txt
	@echo
	@echo "==== vezerira -date 12/28/2026   (run in build/demo) ===="
	cd build/demo && "$(CURDIR)/build/demo/bin/vezerira" -date 12/28/2026
	@echo "==== build/demo/prodsked ===="
	@cat build/demo/prodsked

# The whole-system figures in one line (bench/README.md): a Release build of
# its own, the installations generated once and kept in it, then the medians of
# BENCH_RUNS warm runs over BENCH_COUNT schedules. Not part of `make test`.
BENCH_BUILD ?= build-bench
BENCH_COUNT ?= 100000
BENCH_RUNS ?= 5
.PHONY: bench
bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_BENCH=ON -DVZ_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target selection_bench vezerira vezerira-admin vz_catalogs
	python3 bench/bench.py --build $(BENCH_BUILD) --count $(BENCH_COUNT) --runs $(BENCH_RUNS)

# make install: a plain optimised build of its own, installed under PREFIX
# (programs in bin/, manual pages in share/man/man1, what `vezerira-admin init`
# copies into a new installation in share/vezerira). make package: the same
# build packed as a Debian package, vezerira_VERSION_ARCH.deb in REL_BUILD.
REL_BUILD ?= build-rel
PREFIX ?= /usr/local
REL_FLAGS = -DCMAKE_BUILD_TYPE=Release -DVZ_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now"
.PHONY: install package
install: deps
	cmake -S . -B $(REL_BUILD) -G Ninja $(REL_FLAGS)
	cmake --build $(REL_BUILD) -j $(JOBS)
	cmake --install $(REL_BUILD) --prefix $(PREFIX)
package: deps
	cmake -S . -B $(REL_BUILD) -G Ninja $(REL_FLAGS)
	cmake --build $(REL_BUILD) -j $(JOBS)
	cd $(REL_BUILD) && cpack
	@ls $(REL_BUILD)/vezerira_*.deb

# The golden comparison's expectations (src/vezerira/golden/expected/), recorded
# again with the sanitizer build: only when the selection's behaviour is meant
# to change. CTest's vz_selection_golden compares with them.
GOLDEN_ARGS ?=
.PHONY: golden
golden: build
	/usr/bin/python3 src/vezerira/golden/golden.py --record --tree $(BUILD)/tree $(GOLDEN_ARGS)

clean:
	rm -rf $(BUILD)
