#!/usr/bin/env python3
"""Makes a throwaway certificate authority for https tests and the demo.

  test_ca.py OUT_DIR [--storage-host NAME]

Writes into OUT_DIR (created if missing):

  root.der, root.pem        the root to trust in the Wine prefix (its name is
                            unique to this run, so that a run removes only its own)
  other-root.der            a second root that is never trusted
  server-key.pem            the one private key of every server certificate below
  localhost.pem             localhost and 127.0.0.1, from the root
  storage.pem               the storage host name, from the root
  untrusted.pem             localhost and 127.0.0.1, from the other root
  expired.pem               localhost and 127.0.0.1, from the root, expired yesterday
  wrong-name.pem            only "wrong-name.invalid", from the root
  ready                     written last: callers that cannot wait for this
                            process (a Windows test under Wine) wait for it

RSA throughout: what Windows and Wine both verify. The roots expire after a
day, so a root that a crashed run left in a prefix is dropped by the next add.
"""

import argparse
import datetime
import ipaddress
import os
import sys
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# The trust helper recognises leftovers of earlier runs by this name prefix.
ROOT_NAME_PREFIX = "Kaldo Test Root"


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Kaldo tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def make_root(common_name, now):
    key = new_key()
    subject = name(common_name)
    cert = (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server(issuer_key, issuer_cert, server_key, names, not_before, not_after):
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    return (x509.CertificateBuilder()
            .subject_name(name(names[0])).issuer_name(issuer_cert.subject)
            .public_key(server_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                         crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
            .sign(issuer_key, hashes.SHA256()))


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def main(argv=None):
    parser = argparse.ArgumentParser(description="throwaway certificate authority for https tests")
    parser.add_argument("out_dir")
    parser.add_argument("--storage-host", default="localhost")
    args = parser.parse_args(argv)
    os.makedirs(args.out_dir, exist_ok=True)

    now = datetime.datetime.now(datetime.timezone.utc)
    run = uuid.uuid4().hex[:12]
    root_key, root = make_root("%s %s" % (ROOT_NAME_PREFIX, run), now)
    other_key, other = make_root("Kaldo Untrusted Root %s" % run, now)
    server_key = new_key()
    valid = (now - datetime.timedelta(hours=1), now + datetime.timedelta(days=1))
    expired = (now - datetime.timedelta(days=3), now - datetime.timedelta(days=1))
    loopback = ["localhost", "127.0.0.1"]
    servers = {
        "localhost": make_server(root_key, root, server_key, loopback, *valid),
        "storage": make_server(root_key, root, server_key, [args.storage_host], *valid),
        "untrusted": make_server(other_key, other, server_key, loopback, *valid),
        "expired": make_server(root_key, root, server_key, loopback, *expired),
        "wrong-name": make_server(root_key, root, server_key, ["wrong-name.invalid"], *valid),
    }

    out = args.out_dir
    write(os.path.join(out, "root.der"), der(root))
    write(os.path.join(out, "root.pem"), pem(root))
    write(os.path.join(out, "other-root.der"), der(other))
    write(os.path.join(out, "server-key.pem"),
          server_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                   serialization.NoEncryption()))
    for role, cert in servers.items():
        write(os.path.join(out, role + ".pem"), pem(cert))
    write(os.path.join(out, "ready"), b"")
    return 0


if __name__ == "__main__":
    sys.exit(main())
