# Front door of the Norvane extension suite.
#   make run    set up everything and start a local server with the gateway on port 8432
#   make stop   stop that server
#   make check  set up everything and run every test layer
# The real build is CMake's; this file only chains the steps.

BUILD_DIR ?= build
PG_CONFIG := $(shell bash -c 'source tools/env.sh; echo $$(norvane_pg_prefix)/bin/pg_config')
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build install run stop check clean

all: build

bootstrap:
	@bash tools/bootstrap >/dev/null

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -DPG_CONFIG=$(PG_CONFIG) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

install: build
	@cmake --install $(BUILD_DIR) >/dev/null

run: install
	@bash tools/run-local start

stop:
	@bash tools/run-local stop

check: build
	@/usr/bin/python3 test/run_all --build-dir $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
