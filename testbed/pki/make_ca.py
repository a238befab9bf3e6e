#!/usr/bin/env python3
"""Throwaway certificate authorities for the test bed, made with the openssl tool.

Usage:
  make_ca.py DIR init
      Creates two CAs in DIR: "ca" (ca.pem, ca.key: the one the tests trust;
      also hashed into DIR/capath/ for SSL_CERT_DIR) and "other" (other-ca.pem,
      other-ca.key: one nobody trusts, for negative tests).
  make_ca.py DIR server NAME [--dns NAME]... [--ip ADDRESS]... [--ca ca|other]
      Issues DIR/NAME.pem and DIR/NAME.key, a server certificate with these
      subject alternative names, signed by the chosen CA (default "ca").
      The certificate file holds the leaf only.

Keys are EC P-256, written with mode 0600. Nothing here is fit for anything
but tests: the keys are unencrypted and the CAs live for ten years.
"""
import argparse
import ipaddress
import os
import secrets
import subprocess
import sys
import tempfile

CAS = {"ca": "ca", "other": "other-ca"}


def run(args):
    proc = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.exit("openssl %s failed: %s" % (args[0], proc.stderr.strip()))


def make_ca(directory, stem, common_name):
    run(["req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", os.path.join(directory, stem + ".key"), "-out", os.path.join(directory, stem + ".pem"),
         "-days", "3650", "-subj", "/CN=" + common_name,
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])


def init(directory):
    make_ca(directory, "ca", "Velmora test bed CA")
    make_ca(directory, "other-ca", "Untrusted test CA")
    capath = os.path.join(directory, "capath")
    os.makedirs(capath, exist_ok=True)
    with open(os.path.join(directory, "ca.pem"), "rb") as src, open(os.path.join(capath, "ca.pem"), "wb") as dst:
        dst.write(src.read())
    run(["rehash", capath])


def server(directory, name, dns_names, ips, ca):
    if not name or "/" in name or name.startswith("."):
        sys.exit("bad certificate name: %r" % name)
    sans = ["DNS:" + d for d in dns_names]
    for ip in ips:
        sans.append("IP:" + str(ipaddress.ip_address(ip)))
    if not sans:
        sys.exit("a server certificate needs at least one --dns or --ip")
    ca_stem = CAS[ca]
    key = os.path.join(directory, name + ".key")
    cert = os.path.join(directory, name + ".pem")
    with tempfile.TemporaryDirectory() as tmp:
        csr = os.path.join(tmp, "req.csr")
        ext = os.path.join(tmp, "ext.cnf")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n")
            f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
            f.write("extendedKeyUsage=serverAuth\n")
            f.write("subjectAltName=" + ",".join(sans) + "\n")
        run(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=" + (dns_names[0] if dns_names else ips[0])])
        run(["x509", "-req", "-in", csr, "-CA", os.path.join(directory, ca_stem + ".pem"),
             "-CAkey", os.path.join(directory, ca_stem + ".key"), "-set_serial", "0x" + secrets.token_hex(12),
             "-days", "825", "-extfile", ext, "-out", cert])


def main():
    parser = argparse.ArgumentParser(description="Throwaway CAs and server certificates for tests.")
    parser.add_argument("dir")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("init")
    srv = sub.add_parser("server")
    srv.add_argument("name")
    srv.add_argument("--dns", action="append", default=[])
    srv.add_argument("--ip", action="append", default=[])
    srv.add_argument("--ca", choices=sorted(CAS), default="ca")
    args = parser.parse_args()
    os.umask(0o077)
    os.makedirs(args.dir, exist_ok=True)
    if args.command == "init":
        init(args.dir)
    else:
        server(args.dir, args.name, args.dns, args.ip, args.ca)


if __name__ == "__main__":
    main()
