// Package main is the engine bridge: it hosts V2Ray core instances inside
// the calling process and exposes them to C through integer handles.
//
// Every operation that can fail returns its error as a C string allocated
// with malloc; the caller owns it and releases it with free().
package main

/*
#include <stdint.h>
#include <stdlib.h>
*/
import "C"

import (
	"bytes"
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

//export velmora_engine_load
func velmora_engine_load(data unsafe.Pointer, size C.size_t, errOut **C.char) C.uint64_t {
	text := C.GoBytes(data, C.int(size))
	cfg, err := core.LoadConfig("json", "", bytes.NewReader(text))
	if err != nil {
		setError(errOut, err)
		return 0
	}
	return C.uint64_t(table.add(func(id uint64) { table.configs[id] = cfg }))
}

//export velmora_engine_release_config
func velmora_engine_release_config(config C.uint64_t) {
	table.mu.Lock()
	delete(table.configs, uint64(config))
	table.mu.Unlock()
}

//export velmora_engine_create
func velmora_engine_create(config C.uint64_t, errOut **C.char) C.uint64_t {
	cfg, ok := lookup(table.configs, uint64(config))
	if !ok {
		setError(errOut, errUnknown("configuration"))
		return 0
	}
	server, err := core.New(cfg)
	if err != nil {
		setError(errOut, err)
		return 0
	}
	return C.uint64_t(table.add(func(id uint64) { table.servers[id] = server }))
}

//export velmora_engine_start
func velmora_engine_start(instance C.uint64_t, errOut **C.char) C.int {
	server, ok := lookup(table.servers, uint64(instance))
	if !ok {
		setError(errOut, errUnknown("instance"))
		return -1
	}
	if err := server.Start(); err != nil {
		setError(errOut, err)
		return -1
	}
	return 0
}

// velmora_engine_close stops the instance, releases its listeners and
// forgets the handle. Closing an unknown handle does nothing.
//
//export velmora_engine_close
func velmora_engine_close(instance C.uint64_t) {
	table.mu.Lock()
	server, ok := table.servers[uint64(instance)]
	delete(table.servers, uint64(instance))
	table.mu.Unlock()
	if ok {
		_ = server.Close()
	}
}

// velmora_engine_collect forces a full garbage collection and returns the
// freed memory to the system.
//
//export velmora_engine_collect
func velmora_engine_collect() {
	runtime.GC()
	debug.FreeOSMemory()
}

type errUnknown string

func (e errUnknown) Error() string { return "unknown engine " + string(e) + " handle" }

func main() {}
