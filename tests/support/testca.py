"""A test CA and a server certificate signed by it, made by openssl in a folder."""
import os
import subprocess


def run(*a):
    subprocess.run(a, check=True, capture_output=True)


def make_cert(folder, ca_name, addr):
    """Writes ca.pem, srv.pem and srv.key (for the IP address addr) into folder; returns their
    paths (ca, cert, key)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(folder, "ext.cnf")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=" + ca_name)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + addr)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:" + addr + "\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def make_loopback_cert(folder, ca_name):
    """The CA and a certificate for 127.0.0.1 (see make_cert)."""
    return make_cert(folder, ca_name, "127.0.0.1")
