package main

import (
	"errors"
	"fmt"
	"os"
	"syscall"
	"testing"

	v2errors "v2ray.com/core/common/errors"
)

// Every way out of an operation is reported: an error, and a panic of any
// value, nil included, which recover alone cannot tell from no panic.
func TestGuardedReportsEveryFailure(t *testing.T) {
	cases := []struct {
		name   string
		op     func() error
		failed bool
	}{
		{"success", func() error { return nil }, false},
		{"error", func() error { return errors.New("refused") }, true},
		{"panic with a value", func() error { panic("boom") }, true},
		{"panic with an error", func() error { panic(fmt.Errorf("boom")) }, true},
		{"panic with nil", func() error { panic(nil) }, true},
	}
	for _, c := range cases {
		if got := guarded(nil, c.op); got != c.failed {
			t.Errorf("%s: failed = %v, want %v", c.name, got, c.failed)
		}
	}
}

// A listener's "address in use", however deeply the engine wraps it, is a
// taken port; other failures are not.
func TestIsPortTaken(t *testing.T) {
	inUse := &os.SyscallError{Syscall: "bind", Err: syscall.EADDRINUSE}
	cases := []struct {
		name string
		err  error
		want bool
	}{
		{"none", nil, false},
		{"plain", syscall.EADDRINUSE, true},
		{"wrapped by the engine", v2errors.New("failed to listen TCP on 1080").Base(v2errors.New("outer").Base(inUse)), true},
		{"wrapped by fmt", fmt.Errorf("start: %w", inUse), true},
		{"other errno", v2errors.New("failed").Base(syscall.EACCES), false},
		{"other error", errors.New("address already in use, said in words"), false},
	}
	for _, c := range cases {
		if got := isPortTaken(c.err); got != c.want {
			t.Errorf("%s: isPortTaken = %v, want %v", c.name, got, c.want)
		}
	}
}
