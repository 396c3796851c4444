# make          build the programs
# make demo     build, then show a clean message queued and a forbidden one refused
# make check    build and run every test
# make install  install into the configured qmail home (DESTDIR=/stage and
#               PREFIX=/usr for the pages and documentation are honoured)
# make check-sanitize  every program and test with ASan and UBSan, in build-sanitize/
# make fuzz     each fuzz target for FUZZ_SECONDS (60), in build-fuzz/
# make tidy     clang-tidy with the checks in .clang-tidy over the programs' sources
BUILD ?= build
CMAKE_FLAGS ?=
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps configure demo check install clean check-sanitize fuzz tidy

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

# The first finding ends the process that made it, which fails its test.
check-sanitize: deps
	@test -f $(SANITIZE_BUILD)/CMakeCache.txt || cmake -S . -B $(SANITIZE_BUILD) -DQUELMAR_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j2
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2

fuzz:
	@sh tools/deps.sh clang libclang-rt-14-dev
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DQUELMAR_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j2
	sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

tidy: configure
	@sh tools/deps.sh clang-tidy
	sh tools/clang_tidy.sh . $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
