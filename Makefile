# The README's commands. Each target first installs the Debian packages that
# it needs and are missing (as root, with apt-get; scripts/install-deps.sh
# takes the target's name), then configures, builds and runs.
JOBS ?= $(shell nproc)
DEPS = scripts/install-deps.sh

.PHONY: all deps build check test windows deb msi asan tsan run fuzz bench clean

all: build

# Everything that any target needs.
deps:
	@$(DEPS) test

build:
	@$(DEPS) build
	cmake --preset linux
	cmake --build --preset linux -j $(JOBS)

# The inner loop: an incremental build of everything in build/ and the unit
# and layer labels, which need neither root nor a network. `cmake --build`
# configures again by itself when a CMakeLists changed, so the preset's
# configure runs only for a build folder that has never been made.
check:
	@$(DEPS) check
	@test -f build/CMakeCache.txt || cmake --preset linux
	cmake --build --preset linux -j $(JOBS)
	ctest --preset linux -L 'unit|layer' -j $(JOBS)

windows:
	@$(DEPS) windows
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

# build-windows/Linewarden.msi, from the Windows build.
msi:
	@$(DEPS) msi
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS) --target msi

# build-deb/linewarden_<version>_<arch>.deb, from a build of its own.
deb:
	@$(DEPS) deb
	JOBS=$(JOBS) packaging/deb/build.sh

# Every label on fresh build folders (the windows label runs the
# cross-built linewd.exe under Wine and installs `make msi`'s installer,
# the e2e label installs the package of `make deb`), then unit and layer
# once more under AddressSanitizer and UndefinedBehaviorSanitizer and once
# more under ThreadSanitizer, then a bounded run of each fuzz target (built
# with clang). Every test run happens and prints its summary; a failure in
# any fails the target.
test:
	@$(DEPS) test
	rm -rf build build-asan build-tsan build-windows build-fuzz build-deb
	$(MAKE) --no-print-directory windows
	$(MAKE) --no-print-directory msi
	$(MAKE) --no-print-directory deb
	cmake --preset linux
	cmake --build --preset linux -j $(JOBS)
	cmake --preset linux-asan
	cmake --build --preset linux-asan -j $(JOBS)
	cmake --preset linux-tsan
	cmake --build --preset linux-tsan -j $(JOBS)
	$(MAKE) --no-print-directory fuzz
	@status=0; \
	ctest --preset linux -j $(JOBS) || status=1; \
	ctest --preset linux-asan -j $(JOBS) || status=1; \
	scripts/tsan-run.sh $(JOBS) || status=1; \
	ctest --preset fuzz -j $(JOBS) || status=1; \
	exit $$status

# unit and layer under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@$(DEPS) asan
	cmake --preset linux-asan
	cmake --build --preset linux-asan -j $(JOBS)
	ctest --preset linux-asan -j $(JOBS)

# unit and layer under ThreadSanitizer; a report of any process of the run,
# a test's or a service's it started, fails it.
tsan:
	@$(DEPS) tsan
	cmake --preset linux-tsan
	cmake --build --preset linux-tsan -j $(JOBS)
	scripts/tsan-run.sh $(JOBS)

# The watchdog in a machine root under build/ (LINEWARDEN_ROOT=build/machine),
# watching $(HOSTS), its events shown as they come; Ctrl-C stops and removes
# it. HOSTS="a b" make run watches other hosts. Only the two programs that
# the run uses are built, not the tests.
HOSTS ?= 127.0.0.1 localhost
run:
	@$(DEPS) run
	cmake --preset linux
	cmake --build --preset linux -j $(JOBS) --target linewd linewdctl
	@HOSTS="$(HOSTS)" scripts/run-local.sh

fuzz:
	@$(DEPS) fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Every benchmark, then one table of them: each measure beside its anchor
# measured in the same run (README, "Benchmarks").
bench:
	@$(DEPS) bench
	cmake --preset linux
	cmake --build --preset linux --target bench_all -j $(JOBS)
	build/bench/bench_table

clean:
	rm -rf build build-asan build-tsan build-windows build-fuzz build-deb
