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
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

typedef void (*velmora_log_sink)(const char* line, size_t size);

static void velmora_call_sink(velmora_log_sink sink, const char* line, size_t size) { sink(line, size); }
*/
import "C"

import (
	"bytes"
	"errors"
	"fmt"
	golog "log"
	"runtime"
	"runtime/debug"
	"sync"
	"sync/atomic"
	"syscall"
	"unsafe"

	"golang.org/x/sys/unix"
	core "v2ray.com/core"
	applog "v2ray.com/core/app/log"
	commonlog "v2ray.com/core/common/log"
	v2errors "v2ray.com/core/common/errors"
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
	// The engine's console log (its error lines and its access log, which
	// quotes the destinations clients ask for) goes to the host's sink
	// instead of straight to standard output, so that the host can make each
	// line safe for a terminal. Where the engine writes stays its default;
	// the configuration text is not touched. Registered after the engine's
	// own creator (its package initialises first, being imported here).
	_ = applog.RegisterHandlerCreator(applog.LogType_Console,
		func(applog.LogType, applog.HandlerCreatorOptions) (commonlog.Handler, error) {
			return commonlog.NewLogger(func() commonlog.Writer {
				return &sinkWriter{logger: golog.New(lineSink{}, "", golog.Ldate|golog.Ltime)}
			}), nil
		})
}

// logSink is the host's line sink (a C function); until the host sets
// one, the lines go to standard output as the engine's default writer
// would write them.
var logSink atomic.Pointer[C.velmora_log_sink]

//export velmora_engine_set_log_sink
func velmora_engine_set_log_sink(sink C.velmora_log_sink) {
	held := new(C.velmora_log_sink)
	*held = sink
	logSink.Store(held)
}

// lineSink hands each formatted line (date, time, message, line feed) to
// the host's sink in one call.
type lineSink struct{}

func (lineSink) Write(p []byte) (int, error) {
	sink := logSink.Load()
	if sink == nil || *sink == nil {
		return unix.Write(1, p)
	}
	if len(p) > 0 {
		C.velmora_call_sink(*sink, (*C.char)(unsafe.Pointer(&p[0])), C.size_t(len(p)))
	}
	return len(p), nil
}

// sinkWriter is the engine's log writer over lineSink, formatting lines
// as its console writer does.
type sinkWriter struct {
	logger *golog.Logger
}

func (w *sinkWriter) Write(s string) error {
	w.logger.Print(s)
	return nil
}

func (w *sinkWriter) Close() error { return nil }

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
// through it. Whether op returned is told by a flag set after the call, not
// by recover's value: a panic(nil) recovers as nil.
func guarded(errOut **C.char, op func() error) (failed bool) {
	returned := false
	defer func() {
		if returned {
			return
		}
		r := recover()
		setError(errOut, fmt.Errorf("the engine panicked: %v", r))
		failed = true
	}()
	err := op()
	returned = true
	if err != nil {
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

// velmora_engine_start starts the instance: 0, or -2 when a port it was to
// listen on is taken, or -1 for any other failure. After a failure the
// handle stays valid, so that closing it releases what was started.
//
//export velmora_engine_start
func velmora_engine_start(instance C.uint64_t, errOut **C.char) C.int {
	portTaken := false
	failed := guarded(errOut, func() error {
		server, ok := lookup(table.servers, uint64(instance))
		if !ok {
			return errUnknown("instance")
		}
		err := server.Start()
		portTaken = isPortTaken(err)
		return err
	})
	switch {
	case failed && portTaken:
		return -2
	case failed:
		return -1
	}
	return 0
}

// isPortTaken tells whether err comes from a listener whose address was
// in use. The engine wraps the system's error in its own, which only
// v2errors.Cause unwraps.
func isPortTaken(err error) bool {
	return err != nil && errors.Is(v2errors.Cause(err), syscall.EADDRINUSE)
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
