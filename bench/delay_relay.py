"""A TCP relay on 127.0.0.1 that puts a distant server's link between a
client and a server on this machine, for scripts/bench where the kernel has
no netem:

    python3 bench/delay_relay.py --upstream PORT --delay-ms MS [--rate BYTES_PER_S]
                                 [--connections-file FILE]

prints "listening on 127.0.0.1:PORT" once it accepts connections, and runs
until it is stopped. FILE, when named, holds the number of connections
accepted so far, rewritten at each.

Each chunk, in either direction, is delivered one one-way delay after it
arrived, the chunks of one direction in the order they came; chunks in flight
overlap, so the delay is added once, never per chunk waiting behind another.
A new connection costs one more round trip, as a TCP handshake does: the
client's connect() returns at once here, so its first bytes are held until a
round trip after the connection was accepted, then delayed like any others.
With --rate, each direction is one link shared by all connections: its bytes
leave one after the other at that rate, then take the delay.

A connection holds at most QUEUE_LIMIT bytes per direction on its way; past
that the relay stops reading that side until half of it was delivered, so
that a capped link never piles up the server's whole answer in memory.
"""

import argparse
import asyncio
import collections
import sys

QUEUE_LIMIT = 16 << 20
# The event loop waits in whole milliseconds, rounded up, so a timer fires up
# to 1 ms late: aiming half of that early centres the error on the due time.
EARLY = 0.0005


class Link:
    """One direction of the path, shared by every connection."""

    def __init__(self, rate):
        self.rate = rate
        self.free_at = 0.0

    def departure(self, ready, size):
        """When a chunk ready to leave at `ready` has left the link whole."""
        if not self.rate:
            return ready
        self.free_at = max(ready, self.free_at) + size / self.rate
        return self.free_at


class Direction:
    """The chunks of one direction of one connection on their way, each with
    the time it is due at the other end; end of stream is a None chunk."""

    def __init__(self, loop, delay, link, not_before=0.0):
        self.loop = loop
        self.delay = delay
        self.link = link
        self.not_before = not_before
        self.queue = collections.deque()
        self.queued = 0
        self.source = None  # the transport read from
        self.target = None  # the transport written to, once connected
        self.timer = None
        self.paused = False

    def add(self, data):
        ready = max(self.loop.time(), self.not_before)
        due = self.link.departure(ready, len(data) if data else 0) + self.delay
        self.queue.append((due, data))
        if data:
            self.queued += len(data)
            if self.queued > QUEUE_LIMIT and not self.paused and self.source:
                self.source.pause_reading()
                self.paused = True
        self.schedule()

    def connect(self, target):
        self.target = target
        self.schedule()

    def schedule(self):
        if self.timer is None and self.queue and self.target is not None:
            self.timer = self.loop.call_at(self.queue[0][0] - EARLY, self.deliver)

    def deliver(self):
        self.timer = None
        now = self.loop.time() + EARLY
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            if data is None:
                self.target.close()  # after what it still buffers
                self.queue.clear()
                break
            self.queued -= len(data)
            self.target.write(data)
        if self.paused and self.queued <= QUEUE_LIMIT // 2:
            self.paused = False
            self.source.resume_reading()
        self.schedule()


class Side(asyncio.Protocol):
    """One socket of a relayed connection: what it reads goes on `outgoing`."""

    def __init__(self, outgoing):
        self.outgoing = outgoing
        self.ended = False

    def connection_made(self, transport):
        self.outgoing.source = transport

    def data_received(self, data):
        self.outgoing.add(data)

    def eof_received(self):
        self.end()
        return False

    def connection_lost(self, exc):
        self.end()

    def end(self):
        if not self.ended:
            self.ended = True
            self.outgoing.add(None)


class ClientSide(Side):
    def __init__(self, relay):
        self.relay = relay
        loop = relay.loop
        # The handshake: the client could send only a round trip after its
        # connection attempt, which reached us at once.
        super().__init__(Direction(loop, relay.delay, relay.uplink, loop.time() + 2 * relay.delay))
        self.incoming = Direction(loop, relay.delay, relay.downlink)

    def connection_made(self, transport):
        super().connection_made(transport)
        self.incoming.connect(transport)
        self.relay.accepted()
        self.relay.loop.create_task(self.connect_upstream(transport))

    async def connect_upstream(self, transport):
        try:
            upstream, _ = await self.relay.loop.create_connection(lambda: Side(self.incoming), "127.0.0.1",
                                                                  self.relay.upstream)
        except OSError:
            transport.abort()
            return
        self.outgoing.connect(upstream)


class Relay:
    def __init__(self, upstream, delay, rate, connections_file):
        self.loop = asyncio.get_running_loop()
        self.upstream = upstream
        self.delay = delay
        self.uplink = Link(rate)
        self.downlink = Link(rate)
        self.connections_file = connections_file
        self.connections = 0

    def accepted(self):
        self.connections += 1
        if self.connections_file:
            with open(self.connections_file, "w") as out:
                out.write(f"{self.connections}\n")


async def serve(options):
    relay = Relay(options.upstream, options.delay_ms / 1000, options.rate, options.connections_file)
    server = await relay.loop.create_server(lambda: ClientSide(relay), "127.0.0.1", options.port, backlog=512)
    print(f"listening on 127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description="a TCP relay on 127.0.0.1 with a one-way delay")
    parser.add_argument("--upstream", type=int, required=True, help="the server's port on 127.0.0.1")
    parser.add_argument("--delay-ms", type=float, required=True, help="one-way delay")
    parser.add_argument("--rate", type=float, default=0, help="bytes a second per direction (0: no cap)")
    parser.add_argument("--port", type=int, default=0, help="where to listen (0: a free port)")
    parser.add_argument("--connections-file", help="the number of connections accepted so far goes here")
    try:
        asyncio.run(serve(parser.parse_args()))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
