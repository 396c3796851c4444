# make          build the programs
# make demo     build, then show a clean message queued and a forbidden one refused
# make check    build and run every test
# make install  install into the configured qmail home (DESTDIR=/stage and
#               PREFIX=/usr for the pages and documentation are honoured)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure demo check install clean

all: configure
	cmake --build $(BUILD) -j2

deps:
	@sh tools/deps.sh

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

check: all
	cd $(BUILD) && ctest --output-on-failure -j2

demo: all
	@sh demo/run.sh $(BUILD)

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

clean:
	rm -rf $(BUILD)
