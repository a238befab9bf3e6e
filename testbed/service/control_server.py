"""The stand-in's control interface: plain HTTP on a loopback port.

It plays the Telegram bot (binding a pin to a customer) and lets tests and
the demonstration shape the service:

  POST   /bind        {"pin": "123456", "first_name": "Ann", "id": 7}  bind a pin
  POST   /auto_bind   {"after": 3.0, "first_name": "Demo"}            bind new pins after N s (null: off)
  PUT    /catalogue/vpn    <any body>    the body of GET /api/get_device_vpn/
  PUT    /catalogue/proxy  <any body>    the body of GET /api/v2/get_device_ssr/
  POST   /fault       {"endpoint": "delete", "status": 500, "body": "...",
                       "delay": 2.5, "drop": true, "times": 1}       misbehave
  DELETE /fault       clear every fault
  POST   /regdev      {"token": "...", "regdev": "..."}               rewrite a device's string
  GET    /state       devices, customers and the request log
"""

import http.server
import json

from api_server import DEVICE_INFO, DELETE, MAX_BODY, PROXY, REGISTER, VPN

ENDPOINTS = {REGISTER, DEVICE_INFO, DELETE, VPN, PROXY}


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # noqa: N802 (stdlib name)
        self.server.log_line("control: " + (fmt % args))

    def _reply(self, status, obj=None):
        body = json.dumps(obj if obj is not None else {}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _body(self):
        n = int(self.headers.get("Content-Length", "0"))
        if n < 0 or n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n)

    def _json_body(self):
        obj = json.loads(self._body() or b"{}")
        if not isinstance(obj, dict):
            raise ValueError("a JSON object is expected")
        return obj

    def do_GET(self):  # noqa: N802
        if self.path == "/state":
            return self._reply(200, self.server.state.snapshot())
        return self._reply(404, {"error": "unknown path"})

    def do_PUT(self):  # noqa: N802
        try:
            if self.path in ("/catalogue/vpn", "/catalogue/proxy"):
                self.server.state.set_catalogue(VPN if self.path.endswith("vpn") else PROXY, self._body())
                return self._reply(200)
        except ValueError as e:
            return self._reply(400, {"error": str(e)})
        return self._reply(404, {"error": "unknown path"})

    def do_DELETE(self):  # noqa: N802
        if self.path == "/fault":
            self.server.state.clear_faults()
            return self._reply(200)
        return self._reply(404, {"error": "unknown path"})

    def do_POST(self):  # noqa: N802
        state = self.server.state
        try:
            req = self._json_body()
            if self.path == "/bind":
                ok = state.bind(str(req["pin"]), req.get("first_name", "Demo"), req.get("id"))
                return self._reply(200 if ok else 404, {} if ok else {"error": "no device has this pin"})
            if self.path == "/auto_bind":
                state.set_auto_bind(req.get("after"), req.get("first_name"))
                return self._reply(200)
            if self.path == "/fault":
                endpoint = req.pop("endpoint")
                if endpoint not in ENDPOINTS:
                    return self._reply(400, {"error": f"unknown endpoint {endpoint!r}"})
                state.arm_fault(endpoint, req)
                return self._reply(200)
            if self.path == "/regdev":
                ok = state.set_regdev(req["token"], req["regdev"])
                return self._reply(200 if ok else 404, {} if ok else {"error": "no such device"})
        except (ValueError, KeyError, TypeError) as e:
            return self._reply(400, {"error": f"bad request: {e}"})
        return self._reply(404, {"error": "unknown path"})


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, state, log_line):
        self.state = state
        self.log_line = log_line
        super().__init__(address, ControlHandler)
