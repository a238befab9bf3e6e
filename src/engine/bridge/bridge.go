// Package main is the engine bridge: it hosts V2Ray core instances inside
// the calling process and exposes them to C through integer handles.
//
// Every operation returns its error as a C string allocated with malloc
// (NULL when there is none); the caller owns it and releases it with
// free(). A panic inside an operation comes back the same way: the engine's
// own code panics on some configurations it otherwise accepts, and a panic
// that left an exported function would end the whole program.
package main

/*
#include <stdint.h>
#include <stdlib.h>
*/
import "C"

import (
	"bytes"
	"fmt"
	"runtime"
	"runtime/debug"
	"sync"
	"unsafe"

	"golang.org/x/sys/unix"
	core "v2ray.com/core"
	_ "v2ray.com/core/main/distro/all"
	"v2ray.com/core/transport/internet"
)

// handles maps the integers handed to C to the Go objects they stand for,
// so that no Go pointer ever crosses into C memory.
type handles struct {
	mu      sync.Mutex
	next    uint64
	configs map[uint64]*core.Config
	servers map[uint64]*core.Instance
}

var table = handles{
	next:    1,
	configs: map[uint64]*core.Config{},
	servers: map[uint64]*core.Instance{},
}

func init() {
	// V2Ray sets SO_REUSEPORT on every listener; then a second instance on
	// a port that is already taken would bind without complaint. Clearing
	// the option (the controller runs before bind) makes that a start error.
	_ = internet.RegisterListenerController(func(network, address string, fd uintptr) error {
		return unix.SetsockoptInt(int(fd), unix.SOL_SOCKET, unix.SO_REUSEPORT, 0)
	})
}

func (h *handles) add(put func(id uint64)) uint64 {
	h.mu.Lock()
	defer h.mu.Unlock()
	id := h.next
	h.next++
	put(id)
	return id
}

func lookup[T any](m map[uint64]T, id uint64) (T, bool) {
	table.mu.Lock()
	defer table.mu.Unlock()
	v, ok := m[id]
	return v, ok
}

func setError(out **C.char, err error) {
	if out != nil {
		*out = C.CString(err.Error())
	}
}

// guarded runs op and reports its error, or the panic it raised, through
// errOut; it tells whether op failed. Every exported function runs its work
// through it.
func guarded(errOut **C.char, op func() error) (failed bool) {
	defer func() {
		if r := recover(); r != nil {
			setError(errOut, fmt.Errorf("the engine panicked: %v", r))
			failed = true
		}
	}()
	if err := op(); err != nil {
		setError(errOut, err)
		return true
	}
	return false
}

// errorText is the error of an operation that returns nothing else.
func errorText(op func() error) *C.char {
	var out *C.char
	guarded(&out, op)
	return out
}

//export velmora_engine_load
func velmora_engine_load(data unsafe.Pointer, size C.size_t, errOut **C.char) C.uint64_t {
	var id uint64
	guarded(errOut, func() error {
		cfg, err := core.LoadConfig("json", "", bytes.NewReader(C.GoBytes(data, C.int(size))))
		if err != nil {
			return err
		}
		id = table.add(func(id uint64) { table.configs[id] = cfg })
		return nil
	})
	return C.uint64_t(id)
}

//export velmora_engine_release_config
func velmora_engine_release_config(config C.uint64_t) *C.char {
	return errorText(func() error {
		table.mu.Lock()
		defer table.mu.Unlock()
		delete(table.configs, uint64(config))
		return nil
	})
}

//export velmora_engine_create
func velmora_engine_create(config C.uint64_t, errOut **C.char) C.uint64_t {
	var id uint64
	guarded(errOut, func() error {
		cfg, ok := lookup(table.configs, uint64(config))
		if !ok {
			return errUnknown("configuration")
		}
		server, err := core.New(cfg)
		if err != nil {
			return err
		}
		id = table.add(func(id uint64) { table.servers[id] = server })
		return nil
	})
	return C.uint64_t(id)
}

// velmora_engine_start starts the instance. After a failure the handle
// stays valid, so that closing it releases what was started.
//
//export velmora_engine_start
func velmora_engine_start(instance C.uint64_t, errOut **C.char) C.int {
	failed := guarded(errOut, func() error {
		server, ok := lookup(table.servers, uint64(instance))
		if !ok {
			return errUnknown("instance")
		}
		return server.Start()
	})
	if failed {
		return -1
	}
	return 0
}

// velmora_engine_close stops the instance, releases its listeners and
// forgets the handle. Closing an unknown handle does nothing. The engine's
// own close error is not reported (nothing could be done about it); a panic
// is.
//
//export velmora_engine_close
func velmora_engine_close(instance C.uint64_t) *C.char {
	return errorText(func() error {
		table.mu.Lock()
		server, ok := table.servers[uint64(instance)]
		delete(table.servers, uint64(instance))
		table.mu.Unlock()
		if ok {
			_ = server.Close()
		}
		return nil
	})
}

// velmora_engine_collect forces a full garbage collection and returns the
// freed memory to the system.
//
//export velmora_engine_collect
func velmora_engine_collect() *C.char {
	return errorText(func() error {
		runtime.GC()
		debug.FreeOSMemory()
		return nil
	})
}

type errUnknown string

func (e errUnknown) Error() string { return "unknown engine " + string(e) + " handle" }

func main() {}
