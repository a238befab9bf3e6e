"""The Velmora REST API of the stand-in: devices, pins, customers, catalogues.

Five endpoints, answered the way the real service answers them:

  PUT    /api/register_new_device/  {"hash_check", "regdev"} -> 201 {"token", "pin"}
  GET    /api/get_device_info/      -> 200 {"customer", "pin", "device_info"}
  DELETE /api/delete_device/        -> 204
  GET    /api/get_device_vpn/       -> 200 <the VPN catalogue given>
  GET    /api/v2/get_device_ssr/    -> 200 <the proxy catalogue given>

Every endpoint but the registration needs "Authorization: Token <token>" with
a token the service issued and has not deleted (401 otherwise). A
registration must carry the HMAC-SHA256 of "regdev" under the client key
(403 otherwise).

Faults can be armed per endpoint (status, body, delay, dropped connection)
so that tests can see how the client copes with a misbehaving service.
"""

import hashlib
import hmac
import http.server
import json
import secrets
import socket
import ssl
import threading
import time

# The endpoint names used by faults, the control interface and the log.
REGISTER = "register"
DEVICE_INFO = "device_info"
DELETE = "delete"
VPN = "vpn"
PROXY = "proxy"

ROUTES = {
    ("PUT", "/api/register_new_device/"): REGISTER,
    ("GET", "/api/get_device_info/"): DEVICE_INFO,
    ("DELETE", "/api/delete_device/"): DELETE,
    ("GET", "/api/get_device_vpn/"): VPN,
    ("GET", "/api/v2/get_device_ssr/"): PROXY,
}

# Bodies are small JSON documents; anything larger is refused.
MAX_BODY = 1 << 20


class ServiceState:
    """Devices, customers, catalogues and armed faults, behind one lock."""

    def __init__(self, client_key, auto_bind_after=None, auto_bind_name="Demo"):
        self.lock = threading.Lock()
        self.client_key = client_key.encode()
        self.auto_bind_after = auto_bind_after
        self.auto_bind_name = auto_bind_name
        self.devices = {}  # token -> device dict
        self.customers = {}  # id -> {"id", "first_name"}
        self.catalogues = {VPN: b"[]", PROXY: b"[]"}
        self.faults = {}  # endpoint -> fault dict (with "times" left, None = always)
        self.requests = []  # (endpoint or path, method, authorised) per request

    # --- devices -----------------------------------------------------------

    def signature_ok(self, regdev, hash_check):
        want = hmac.new(self.client_key, regdev.encode(), hashlib.sha256).hexdigest()
        return hmac.compare_digest(want, hash_check)

    def register(self, regdev):
        with self.lock:
            pins = {d["pin"] for d in self.devices.values()}
            pin = f"{secrets.randbelow(900000) + 100000}"
            while pin in pins:
                pin = f"{secrets.randbelow(900000) + 100000}"
            token = secrets.token_hex(20)
            self.devices[token] = {
                "token": token,
                "pin": pin,
                "regdev": regdev,
                "customer": None,
                "registered_at": time.monotonic(),
            }
            return token, pin

    def device(self, token):
        with self.lock:
            self._auto_bind()
            d = self.devices.get(token)
            return dict(d) if d else None

    def delete(self, token):
        with self.lock:
            return self.devices.pop(token, None) is not None

    def bind(self, pin, first_name="Demo", customer_id=None):
        """Binds the device with this pin to a customer, as the bot does."""
        with self.lock:
            for d in self.devices.values():
                if d["pin"] == pin:
                    cid = customer_id if customer_id is not None else len(self.customers) + 1
                    self.customers[cid] = {"id": cid, "first_name": first_name}
                    d["customer"] = cid
                    return True
            return False

    def set_regdev(self, token, regdev):
        with self.lock:
            if token not in self.devices:
                return False
            self.devices[token]["regdev"] = regdev
            return True

    def _auto_bind(self):
        if self.auto_bind_after is None:
            return
        now = time.monotonic()
        for d in self.devices.values():
            if d["customer"] is None and now - d["registered_at"] >= self.auto_bind_after:
                cid = len(self.customers) + 1
                self.customers[cid] = {"id": cid, "first_name": self.auto_bind_name}
                d["customer"] = cid

    def device_info_body(self, d):
        cust = self.customers.get(d["customer"]) if d["customer"] is not None else None
        return {"customer": cust, "pin": d["pin"], "device_info": {"regdev": d["regdev"]}}

    # --- faults, catalogues, log -------------------------------------------

    def arm_fault(self, endpoint, fault):
        with self.lock:
            self.faults[endpoint] = dict(fault)

    def clear_faults(self):
        with self.lock:
            self.faults.clear()

    def set_auto_bind(self, after, first_name=None):
        with self.lock:
            self.auto_bind_after = after
            if first_name is not None:
                self.auto_bind_name = first_name

    def take_fault(self, endpoint):
        with self.lock:
            f = self.faults.get(endpoint)
            if f is None:
                return None
            times = f.get("times")
            if times is not None:
                if times <= 1:
                    del self.faults[endpoint]
                else:
                    f["times"] = times - 1
            return dict(f)

    def set_catalogue(self, endpoint, body):
        with self.lock:
            self.catalogues[endpoint] = body

    def catalogue(self, endpoint):
        with self.lock:
            return self.catalogues[endpoint]

    def note(self, endpoint, method, authorised):
        with self.lock:
            self.requests.append({"endpoint": endpoint, "method": method, "authorised": authorised})

    def snapshot(self):
        with self.lock:
            self._auto_bind()
            return {
                "devices": [
                    {k: v for k, v in d.items() if k != "registered_at"} for d in self.devices.values()
                ],
                "customers": list(self.customers.values()),
                "requests": list(self.requests),
            }


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmora-standin"
    sys_version = ""

    def log_message(self, fmt, *args):  # noqa: N802 (stdlib name)
        self.server.log_line("api: " + (fmt % args))

    def _send(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def _json(self, status, obj):
        self._send(status, json.dumps(obj).encode())

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        n = int(length)
        if n < 0 or n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n)

    def _token(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Token "):
            return None
        return auth[len("Token "):]

    def _apply_fault(self, fault):
        """Plays an armed fault; True when it answered the request itself."""
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("drop"):
            # Close without any answer: the client sees a broken exchange.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if "status" in fault:
            body = fault.get("body", "")
            self._send(int(fault["status"]), body.encode() if isinstance(body, str) else body)
            return True
        return False

    def _dispatch(self):
        path = self.path.split("?", 1)[0]
        endpoint = ROUTES.get((self.command, path))
        if endpoint is None:
            known_path = any(p == path for (_, p) in ROUTES)
            self.server.state.note(path, self.command, False)
            return self._json(405 if known_path else 404, {"detail": "Not found."})
        try:
            body = self._read_body()
        except (ValueError, OSError):
            return self._json(400, {"detail": "Bad request."})

        token = self._token()
        state = self.server.state
        dev = state.device(token) if token is not None else None
        state.note(endpoint, self.command, dev is not None)

        fault = state.take_fault(endpoint)
        if fault and self._apply_fault(fault):
            return None

        if endpoint == REGISTER:
            return self._register(body)
        if dev is None:
            return self._json(401, {"detail": "Invalid token."})
        if endpoint == DEVICE_INFO:
            return self._json(200, state.device_info_body(dev))
        if endpoint == DELETE:
            state.delete(token)
            return self._send(204)
        return self._send(200, state.catalogue(endpoint))

    def _register(self, body):
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self._json(415, {"detail": "Unsupported media type."})
        try:
            req = json.loads(body)
            regdev, hash_check = req["regdev"], req["hash_check"]
            if not isinstance(regdev, str) or not isinstance(hash_check, str):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            return self._json(400, {"detail": "regdev and hash_check are required."})
        if not self.server.state.signature_ok(regdev, hash_check):
            return self._json(403, {"detail": "Invalid signature."})
        token, pin = self.server.state.register(regdev)
        return self._json(201, {"token": token, "pin": pin})

    do_GET = do_PUT = do_DELETE = do_POST = _dispatch  # noqa: N815 (stdlib names)


class ApiServer(http.server.ThreadingHTTPServer):
    """The HTTPS API on a loopback address."""

    daemon_threads = True

    def __init__(self, address, state, cert_file, key_file, log_line):
        self.state = state
        self.log_line = log_line
        super().__init__(address, ApiHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert_file, key_file)
        ctx.set_alpn_protocols(["http/1.1"])
        self.ssl_context = ctx

    def get_request(self):
        sock, addr = super().get_request()
        # The handshake runs in the request's own thread (see finish_request),
        # so a client that stalls in it cannot block the accept loop.
        return self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            request.do_handshake()
        except (ssl.SSLError, OSError) as e:
            self.log_line(f"api: TLS handshake with {client_address[0]} failed: {e}")
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        self.log_line(f"api: request from {client_address[0]} failed")
