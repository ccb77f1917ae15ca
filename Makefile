# Front door: `make run` and `make test` do every set-up step themselves.
.PHONY: test-agents-latest all setup test-setup frontend configure daemon broker build install package dist run test test-cpp test-frontend test-e2e sanitize tsan bench soak fault fault-relay fuzz fuzz-setup portability format clean

# CI builds no benchmarks and treats compiler warnings as errors. It has the machine to itself,
# so it compiles on every core the memory allows (2 GiB a compiler, at most 8); elsewhere the
# presets' two jobs leave a developer's machine usable.
ifdef CI
CMAKE_FLAGS := -DTL_BUILD_BENCH=OFF -DTL_WERROR=ON
BUILD_JOBS := --parallel $(shell n=$$(nproc); m=$$(awk '/^MemTotal/ { print int($$2 / 2097152) }' /proc/meminfo); \
  [ "$$m" -lt "$$n" ] && n=$$m; [ "$$n" -gt 8 ] && n=8; [ "$$n" -lt 2 ] && n=2; echo $$n)
endif
# A self-hosted relay: `make run RELAY_BROKER_URL=https://relay.example.org` builds the daemon
# and its Cockpit with that broker as the default one. Both remember it (CMake's cache and
# frontend/.relay-broker-url) until it is given again or `make clean`.
ifdef RELAY_BROKER_URL
CMAKE_FLAGS += -DTL_DEFAULT_RELAY_BROKER_URL=$(RELAY_BROKER_URL)
$(shell [ "$$(cat frontend/.relay-broker-url 2>/dev/null)" = '$(RELAY_BROKER_URL)' ] || \
  printf '%s' '$(RELAY_BROKER_URL)' > frontend/.relay-broker-url)
endif

# A Node that scripts/setup.sh fetched, where the system's is too old for the Cockpit's build.
export PATH := $(CURDIR)/.tools/bin:$(PATH)

FRONTEND_SOURCES := $(shell find frontend/src frontend/index.html frontend/vite.config.ts frontend/package.json -type f 2>/dev/null)

all: build

setup:
	@scripts/setup.sh

# The test and benchmark tools, on top of what building and running need.
test-setup:
	@scripts/setup.sh --test

frontend/dist/index.html: $(FRONTEND_SOURCES) frontend/package-lock.json $(wildcard frontend/.relay-broker-url)
	cd frontend && VITE_RELAY_BROKER_URL="$$(cat .relay-broker-url 2>/dev/null)" npm run build
	@touch $@

frontend: setup frontend/dist/index.html

configure: frontend
	cmake --preset default $(CMAKE_FLAGS) >/dev/null

# Only what `make run` starts: the executable with the Cockpit inside.
daemon: configure
	cmake --build --preset default $(BUILD_JOBS) --target tide-loom

# The relay broker (tide-loom-broker) with the same Cockpit inside.
broker: configure
	cmake --build --preset default $(BUILD_JOBS) --target tide-loom-broker

# The executable, its user service, completions, manual page and licence notices, under PREFIX
# (and DESTDIR, for packagers).
PREFIX ?= /usr/local
install: daemon
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

# A Debian package of the same files under /usr: build/tide-loom_<version>_<arch>.deb.
package: daemon
	cd build && cpack -G DEB

# A release: the sources with the Cockpit already built (building it needs no npm then), and its
# SHA-256 checksum, as build/tide-loom-<version>.tar.gz and .sha256.
VERSION := $(shell grep -o 'tide_loom VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
dist: frontend
	scripts/make-dist.sh $(VERSION)

build: configure
	cmake --build --preset default $(BUILD_JOBS)

run: daemon
	./build/tide-loom

test: test-setup build
	$(MAKE) test-cpp test-frontend test-e2e

test-cpp:
	scripts/check-layers.sh
	ctest --preset default

test-frontend:
	cd frontend && npm test

# The end-to-end runs include the real agent CLIs, which only the tests install. The test files
# are named one by one (the shell expands the patterns): Node 22's runner takes no folders.
test-e2e:
	@scripts/setup.sh --agents
	TIDE_LOOM_BIN=$(CURDIR)/build/tide-loom TIDE_LOOM_BROKER_BIN=$(CURDIR)/build/tide-loom-broker \
		node --test tests/e2e/*.test.mjs tests/agents/*.test.mjs

# The same agent cases against the newest Claude Code, Codex and Gemini CLI on npm (not part of
# CI): installed in tests/agents/latest, the pinned ones untouched.
test-agents-latest: build
	tests/agents/install_latest.sh
	AGENT_CLI_BIN_DIR=$(CURDIR)/tests/agents/latest/node_modules/.bin \
		TIDE_LOOM_BIN=$(CURDIR)/build/tide-loom TIDE_LOOM_BROKER_BIN=$(CURDIR)/build/tide-loom-broker \
		node --test tests/agents/*.test.mjs

# The sanitizer build compiles every file without the precompiled header too, which would
# otherwise hide an include a file lacks.
sanitize: test-setup frontend
	cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset asan $(BUILD_JOBS)
	ctest --preset asan

tsan: test-setup frontend
	cmake --preset tsan $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset tsan $(BUILD_JOBS)
	ctest --preset tsan

# libFuzzer targets under ASan + UBSan, FUZZ_SECONDS (default 60) each; clang is installed here
# only, so `make test` never needs it.
FUZZ_SECONDS ?= 60
fuzz-setup:
	@scripts/setup.sh --fuzz

fuzz: frontend fuzz-setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh

# A portability check: the daemon's and the broker's libraries compiled by clang against libc++,
# the compiler and library macOS has. Nothing is linked or run.
portability:
	@scripts/setup.sh --portability
	cmake --preset portability >/dev/null
	cmake --build --preset portability

bench: test-setup configure
	cmake --preset default -DTL_BUILD_BENCH=ON >/dev/null
	cmake --build --preset default $(BUILD_JOBS)
	bench/run.sh

# Ten minutes of load on the real daemon (SOAK_SECONDS=N for a shorter run); not part of test.
soak: test-setup build
	bench/soak.sh

# SIGKILLs the real daemon at random moments during bursts of store changes and checks every
# store after each restart (FAULT_TRIALS=N, default 1000), then fills the disk under it.
fault: daemon
	python3 tests/fault/store_faults.py build/tide-loom

# Kills the stand-in relay broker at random points of the connection FAULT_TRIALS times
# (default 200): the daemon reconnects on its schedule, loses no output once connected again,
# and keeps its descriptors and memory flat.
fault-relay: test-setup configure
	cmake --build --preset default $(BUILD_JOBS) --target fault_relay
	build/fault_relay $(FAULT_TRIALS)

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')

clean:
	rm -rf build build-asan build-tsan build-fuzz frontend/dist frontend/.relay-broker-url
