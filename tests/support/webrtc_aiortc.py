#!/usr/bin/python3
# A second, independent offerer for the WebRTC stack's tests: aiortc makes the offer, opens
# channels that echo every message and reports what it sees. It speaks JSON lines with the
# test: commands on standard input, events on standard output (the same ones the Chromium end
# of tests/support/webrtc_browser.js speaks). No ICE servers: host candidates only.
import asyncio
import json
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def emit(ev):
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


class Offerer:
    def __init__(self):
        self.pc = None
        self.chans = {}

    def watch(self, dc):
        self.chans[dc.label] = dc

        @dc.on("open")
        def _open():
            emit({"ev": "open", "label": dc.label, "id": dc.id})

        @dc.on("close")
        def _close():
            emit({"ev": "close", "label": dc.label})

        @dc.on("message")
        def _message(m):
            if dc.readyState == "open":
                dc.send(m)

    async def run(self, c):
        op = c["op"]
        if op == "offer":
            if self.pc:
                await self.pc.close()
            self.chans = {}
            self.pc = pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

            @pc.on("connectionstatechange")
            def _state():
                emit({"ev": "state", "s": pc.connectionState})

            @pc.on("datachannel")
            def _dc(dc):
                self.watch(dc)
                emit({"ev": "dc", "label": dc.label, "id": dc.id})

            for label in c["labels"]:
                self.watch(pc.createDataChannel(label))
            # Gathering ends inside setLocalDescription: the candidates are in the offer.
            await pc.setLocalDescription(await pc.createOffer())
            emit({"ev": "offer", "sdp": pc.localDescription.sdp})
            emit({"ev": "cand", "c": None})
        elif op == "answer":
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=c["sdp"], type="answer"))
        elif op == "cand":
            ice = self.pc.sctp.transport.transport
            init = c["c"]
            if init is None:
                await ice.addRemoteCandidate(None)
                return
            cand = candidate_from_sdp(init["candidate"].split(":", 1)[1])
            cand.sdpMid = init.get("sdpMid")
            cand.sdpMLineIndex = init.get("sdpMLineIndex")
            await self.pc.addIceCandidate(cand)
        elif op == "close":
            self.chans[c["label"]].close()


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    peer = Offerer()
    emit({"ev": "ready"})
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            # One at a time, in order: a candidate must not overtake the answer.
            await peer.run(json.loads(line))
        except Exception as e:  # reported to the test, which fails with it
            emit({"ev": "error", "text": repr(e)})
    if peer.pc:
        await peer.pc.close()


asyncio.run(main())
