"""Unary calls of Debian's Python gRPC against the API server's direct gRPC.

    /usr/bin/python3 grpc_unary_calls.py <port> <bearer token> <message limit> <public limit>

Prints one line per case: its name, the status code's name and the answer
(the response's string fields, or the status text). The messages are
encoded here by hand, so no generated module is needed.
"""
import sys

import grpc

GET_USER = "/v1alpha1.currentuser.Account/GetUser"
UPDATE_LANGUAGE = "/v1alpha1.currentuser.Account/UpdateLanguage"


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def string_field(number, value):
    return varint(number << 3 | 2) + varint(len(value)) + value


def string_fields(message):
    """The length-delimited fields of a message, as "number=text"."""
    fields, i = [], 0
    while i < len(message):
        key, shift = 0, 0
        while True:
            b = message[i]
            i += 1
            key |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        if key & 7 != 2:
            return fields + ["unparsed"]
        length, shift = 0, 0
        while True:
            b = message[i]
            i += 1
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        fields.append("%d=%s" % (key >> 3, message[i:i + length].decode("utf-8", "replace")))
        i += length
    return fields


def report(name, call):
    try:
        response = call()
        print(name, "OK", ",".join(string_fields(response)))
    except grpc.FutureCancelledError:
        print(name, "CANCELLED")
    except grpc.RpcError as e:
        print(name, e.code().name, e.details())
    sys.stdout.flush()


def main():
    port, token, limit, public = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    channel = grpc.insecure_channel("127.0.0.1:" + port, options=[("grpc.max_receive_message_length", -1)])
    identity = lambda m: m
    get_user = channel.unary_unary(GET_USER, request_serializer=identity, response_deserializer=identity)
    update = channel.unary_unary(UPDATE_LANGUAGE, request_serializer=identity, response_deserializer=identity)
    bearer = [("authorization", "Bearer " + token)]
    binary = [("x-trace-bin", b"\x00\xff\x10\x80")]

    report("with-token", lambda: get_user(b"", timeout=10, metadata=bearer + binary))
    report("no-token", lambda: get_user(b"", timeout=10, metadata=binary))
    report("gzip", lambda: get_user(b"", timeout=10, metadata=bearer, compression=grpc.Compression.Gzip))
    future = get_user.future(b"", timeout=10, metadata=bearer)
    future.cancel()
    report("cancelled", lambda: future.result())
    # The largest request the limit takes, and one byte more: the locale is
    # refused by the method only if its message got through.
    for name, size in (("at-limit", limit), ("over-limit", limit + 1)):
        length = size - 1 - 4  # the field's tag, and its length in 4 bytes
        message = string_field(1, b"x" * length)
        assert len(message) == size, len(message)
        report(name, lambda: update(message, timeout=60, metadata=bearer))
    # A made-up bearer buys no more than a caller without one.
    made_up = [("authorization", "Bearer garbage")]
    length = public + 1 - 1 - 3  # the field's tag, and its length in 3 bytes
    message = string_field(1, b"x" * length)
    assert len(message) == public + 1, len(message)
    report("made-up-bearer", lambda: update(message, timeout=60, metadata=made_up))
    report("after", lambda: get_user(b"", timeout=10, metadata=bearer))


if __name__ == "__main__":
    main()
