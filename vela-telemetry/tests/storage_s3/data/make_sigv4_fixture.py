#!/usr/bin/python3
"""Signs a few S3 requests with Debian's python3-botocore and writes what it signed.

The C++ tests recompute every signature from these requests: an independent implementation
pins the signature check that the S3 test double applies to every request of the client.
Run with Debian's interpreter (/usr/bin/python3) and commit the output:
    /usr/bin/python3 make_sigv4_fixture.py > sigv4_botocore.json
"""
import datetime
import json
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

FIXED_TIME = datetime.datetime(2026, 12, 15, 13, 15, 30)
ACCESS_KEY = "AKIDEXAMPLE"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"

CASES = [
    # name, method, url, headers, body, region, session token, sign payload
    ("list-with-token", "GET",
     "http://127.0.0.1:9000/logs-bucket?continuation-token=1%2FaBc%3D%3D&encoding-type=url&list-type=2&prefix=cluster%20a%2F",
     {}, b"", "us-east-1", None, True),
    ("put-unsigned-payload-session", "PUT",
     "https://bucket-1.s3.eu-west-1.amazonaws.com/logs/bundle%20%C3%A9t%C3%A9%2B1.tar.gz",
     {"x-amz-server-side-encryption": "AES256", "Content-Type": "application/octet-stream"},
     b"tar data", "eu-west-1", "FQoGZXIvYXdzEXAMPLETOKEN//+=", False),
    ("get-encryption-valueless", "GET", "http://127.0.0.1:9000/secure-bucket?encryption=",
     {}, b"", "us-west-2", None, True),
    ("create-multipart", "POST", "http://127.0.0.1:9000/b/dir/a~b_c-d.e?uploads=",
     {"x-amz-server-side-encryption": "aws:kms", "Content-Type": "application/octet-stream"},
     b"", "ap-southeast-2", None, True),
    ("complete-multipart-body", "POST", "http://127.0.0.1:9000/b/key?uploadId=2~abc%2Bdef",
     {"Content-Type": "application/xml"},
     b'<CompleteMultipartUpload><Part><ETag>"e1"</ETag><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>',
     "us-east-1", None, True),
    ("upload-part-sorted-query", "PUT", "http://127.0.0.1:9000/b/key?partNumber=10&uploadId=xyz",
     {"Header-With-Spaces": "  a   b  "}, b"part ten", "us-east-1", None, True),
    # Sent with "100-continue", which the signer leaves out of SignedHeaders.
    ("upload-part-expect-continue", "PUT", "http://127.0.0.1:9000/b/big?partNumber=2&uploadId=u1",
     {"Expect": "100-continue", "Content-Type": "application/octet-stream"}, b"part two", "us-east-1",
     None, False),
]


class UnsignedPayloadAuth(S3SigV4Auth):
    """Streamed bodies are sent with the payload marked unsigned, as the client does."""

    def payload(self, request):
        return "UNSIGNED-PAYLOAD"


def sign(name, method, url, headers, body, region, token, sign_payload):
    credentials = Credentials(ACCESS_KEY, SECRET_KEY, token)
    request = AWSRequest(method=method, url=url, data=body, headers=dict(headers))
    with mock.patch("botocore.auth.datetime") as clock:
        clock.datetime.utcnow.return_value = FIXED_TIME
        signer = S3SigV4Auth if sign_payload else UnsignedPayloadAuth
        signer(credentials, "s3", region).add_auth(request)
    prepared = request.prepare()
    authorization = prepared.headers["Authorization"]
    signed_headers = authorization.split("SignedHeaders=")[1].split(",")[0]
    signature = authorization.split("Signature=")[1]
    path, _, query = prepared.url.partition("://")[2].partition("/")[2].partition("?")
    sent = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in prepared.headers.items()}
    if "host" not in {k.lower() for k in sent}:
        sent["Host"] = prepared.url.split("://")[1].split("/")[0]
    return {
        "name": name,
        "method": method,
        "path": "/" + path,
        "query": query,
        "headers": sorted([k, v] for k, v in sent.items() if k != "Authorization"),
        "body": body.decode(),
        "region": region,
        "access_key": ACCESS_KEY,
        "secret_key": SECRET_KEY,
        "signed_headers": signed_headers,
        "signature": signature,
    }


if __name__ == "__main__":
    print(json.dumps([sign(*case) for case in CASES], indent=1, ensure_ascii=False))
