# The README's commands. `make test` and `make run` install what is missing
# (as root, with apt-get), configure fresh, build and run.
JOBS ?= $(shell nproc)

.PHONY: all deps build test windows asan run fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset linux
	cmake --build --preset linux -j $(JOBS)

windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

# Every label on fresh build folders (the windows label runs the
# cross-built linewd.exe under Wine), then unit and layer once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, then a bounded run of each
# fuzz target (built with clang). Every test run happens and prints its
# summary; a failure in any fails the target.
test: deps
	rm -rf build build-asan build-windows build-fuzz
	$(MAKE) --no-print-directory windows
	cmake --preset linux
	cmake --build --preset linux -j $(JOBS)
	cmake --preset linux-asan
	cmake --build --preset linux-asan -j $(JOBS)
	$(MAKE) --no-print-directory fuzz
	@status=0; \
	ctest --preset linux -j $(JOBS) || status=1; \
	ctest --preset linux-asan -j $(JOBS) || status=1; \
	ctest --preset fuzz -j $(JOBS) || status=1; \
	exit $$status

# unit and layer under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake --preset linux-asan
	cmake --build --preset linux-asan -j $(JOBS)
	ctest --preset linux-asan -j $(JOBS)

# The watchdog in a machine root under build/ (LINEWARDEN_ROOT=build/machine),
# watching $(HOSTS), its events shown as they come; Ctrl-C stops and removes
# it. HOSTS="a b" make run watches other hosts.
HOSTS ?= 127.0.0.1 localhost
run: build
	@HOSTS="$(HOSTS)" scripts/run-local.sh

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

bench: build
	cmake --build --preset linux --target bench_all -j $(JOBS)

clean:
	rm -rf build build-asan build-windows build-fuzz
