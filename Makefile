# SPDX-License-Identifier: MIT
# Thin wrapper over CMake so that a fresh clone needs one command for each job.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Installs the missing Debian packages of the named groups (nothing when all are there).
DEPS = scripts/install-deps.sh
# Make's own "Entering/Leaving directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure test test-unit test-net test-uart demo bench fuzz deb format clean

FORMAT_FILES = $(wildcard src/*.cpp src/*.h src/platform/*.cpp src/platform/*.h apps/*/*.cpp \
                 apps/*/*.h tests/*.cpp tests/*.h tests/layer_probe/*.cpp tests/uart/*.cpp fuzz/*.cpp \
                 bench/*.cpp)

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# What the build and the tests need: compiler, CMake, libraries, test tools.
deps:
	@$(DEPS) build test

# Configures the build once, and again when packages were installed since (a library that
# the first configure did not find, GoogleTest after `make demo` say, is found then). With
# an argument, CMake's lines go to $(BUILD)/configure.log and show only on failure.
DPKG_STATUS = /var/lib/dpkg/status
configure_build = if [ ! -f $(BUILD)/CMakeCache.txt ] || [ ! -f $(BUILD)/.configured ] || \
	    [ $(DPKG_STATUS) -nt $(BUILD)/.configured ]; then \
	    mkdir -p $(BUILD) && echo "configuring $(BUILD)/" && \
	    if [ -z "$(1)" ]; then cmake -S . -B $(BUILD) $(CMAKE_FLAGS) || exit 1; \
	    else cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >$(BUILD)/configure.log 2>&1 || \
	        { cat $(BUILD)/configure.log; exit 1; }; fi && touch $(BUILD)/.configured; fi

configure:
	@$(call configure_build,)

test:
	@$(DEPS) build test
	@$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit tests alone: all of them, or those of the layers named in LAYER (text, platform,
# core, logformat, nubolog, modemsim), whose test programs alone are built. nubo's layers
# are text, platform, core and logformat; nubo-log's text, logformat and nubolog;
# nubo-modemsim's modemsim. Example: make test-unit LAYER="text logformat nubolog"
LAYER ?=
UNIT_LAYERS = text platform core logformat nubolog modemsim
unit_layers = $(or $(strip $(LAYER)),$(UNIT_LAYERS))
empty :=
space := $(empty) $(empty)
test-unit:
	@$(DEPS) build test
	@$(call configure_build,)
	cmake --build $(BUILD) -j $(JOBS) --target $(addsuffix _tests,$(unit_layers))
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L '^unit-($(subst $(space),|,$(unit_layers)))$$'

# The tests of ports on the network against the real ser2net, installed first if missing
# (its service neither started nor enabled; the tests run it on loopback with their own
# configuration). `make test` runs them too where ser2net is installed.
test-net:
	@$(DEPS) build test net
	@$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -L network

# Only the suite on the real serial driver in QEMU (it is part of `make test` too).
test-uart:
	@$(DEPS) build uart
	@$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -L uart

# Only what the demo needs: the programs and the simulated modem (no GoogleTest needed).
# The build shows its progress lines only; then the demo.
demo:
	@$(DEPS) build
	@$(call configure_build,quiet)
	@echo "building nubo, nubo-modemsim, nubo-log"
	@cmake --build $(BUILD) -j $(JOBS) --target nubo nubo-modemsim nubo-log
	@scripts/demo.sh $(BUILD)

bench:
	@test -f $(BUILD)-bench/CMakeCache.txt || cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DNUBO_BENCH=ON -DNUBO_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	$(BUILD)-bench/bench/nubo_bench
	python3 bench/nubo_log_bench.py $(BUILD)-bench/nubo-log --runs 7 --large --keep $(BUILD)-bench/calls.log
	$(BUILD)-bench/bench/log_reader_bench $(BUILD)-bench/calls.log
	rm -f $(BUILD)-bench/calls.log

fuzz:
	@test -f $(BUILD)-fuzz/CMakeCache.txt || CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DNUBO_FUZZ=ON -DNUBO_TESTS=OFF -DNUBO_SANITIZE=address,undefined
	cmake --build $(BUILD)-fuzz -j $(JOBS)

# The Debian package, built from a copy of the files git tracks (files made by trying the
# programs out in the clone stay out of it), so that the .deb and its .changes land in
# $(DEB_DIR)/ and not next to the clone. A change is in the package once it is committed
# or at least added (git add).
DEB_DIR ?= build-deb
deb:
	@$(DEPS) build test deb
	@command -v git >/dev/null || { echo "make deb needs git (or run dpkg-buildpackage -us -uc -b)"; exit 1; }
	rm -rf $(DEB_DIR)
	mkdir -p $(DEB_DIR)/nubo
	git ls-files -z --cached | \
	    tar --null --no-recursion --ignore-failed-read -T - -cf - | tar -xf - -C $(DEB_DIR)/nubo
	cd $(DEB_DIR)/nubo && dpkg-buildpackage -us -uc -b
	@echo "package: $$(ls $(DEB_DIR)/nubo_*.deb)"

format:
	clang-format -i $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(DEB_DIR)
