# make test and make demo are the two commands a user needs; the targets after
# them serve the project's own work. Each installs what is missing first.
.PHONY: test demo demo-native fuzz coverage tidy reliability soak dist fresh-check bench clean

test:
	@bash scripts/test.sh

demo:
	@bash scripts/demo.sh

# The native demos alone, for a Linux machine without the Windows toolchain:
# a plain release build (any compiler, no GoogleTest) in build/demo-native.
demo-native:
	@bash scripts/demo.sh --native-only

# Longer fuzzing run: make fuzz SECONDS=600
SECONDS ?= 300
fuzz:
	@bash scripts/setup.sh
	@cmake --preset native >/dev/null && cmake --build --preset native --target decode_packet_fuzzer
	@bash scripts/fuzz.sh $(SECONDS)

# Line and branch coverage of src/ over the native suite (scripts/coverage.sh).
coverage:
	@bash scripts/setup.sh
	@bash scripts/coverage.sh

# clang-tidy over src/ (checks in .clang-tidy); fails on any finding.
tidy:
	@bash scripts/setup.sh
	@cmake --preset native >/dev/null
	@bash scripts/tidy.sh

# The kill storm and hostile writer at full size on every target, a 30 s
# soak, and their figures (tests/reliability/; the short runs are in make test).
reliability:
	@bash scripts/reliability.sh

# make soak MINUTES=10: senders and restarting receivers for that long, with
# memory, descriptors and namespace objects sampled every second.
MINUTES ?= 10
soak:
	@bash scripts/soak.sh $(MINUTES)

# The packages, in build/dist/ (scripts/dist.sh, with CPack): the Windows
# ZIP (both DLLs, their debug information and import libraries, the header,
# the CMake package, examples), the Linux .tar.gz and the two .debs.
dist:
	@bash scripts/dist.sh

# A fresh clone of the committed state in a scratch folder: make dist there,
# then every documented command of the README's quick starts
# (scripts/fresh_check.sh; make test runs it too).
fresh-check:
	@bash scripts/fresh_check.sh

# sessionlink beside its peers (build/bench/: tables, CSV, JSON, plot); see
# the README's Benchmarks. Arguments for peer_bench: make bench ARGS="--rows futex-ring"
bench:
	@bash scripts/bench.sh $(ARGS)

clean:
	rm -rf build
