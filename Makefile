# Convenience targets; the scripts are the front door.
.PHONY: build test serve bench lint
build:
	scripts/build
test:
	scripts/test
serve:
	scripts/serve
bench:
	scripts/bench
lint:
	scripts/lint
