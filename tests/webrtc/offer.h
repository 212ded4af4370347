/*
 * Builds a fixed SDP offer as one string, which the parser tests read as it stands or after
 * swapping one piece of its text for another.
 */
#pragma once
#include <string>

// A browser-shaped offer: one audio section, the data-channel section with two inline candidates.
inline std::string sampleOffer() {
  // Section order matters: audio is index 0 and data index 1. The ICE, fingerprint and setup lines
  // follow the second m= line, so they belong to the data section.
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "a=extmap-allow-mixed\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=candidate:1467250027 1 udp 2122260223 10.77.0.2 46243 typ host generation 0\r\n"
         "a=candidate:1467250028 1 tcp 1518280447 10.77.0.2 9 typ host tcptype active generation 0\r\n"
         "a=ice-ufrag:Qx3b\r\n"
         "a=ice-pwd:Jf1cUy0u2QvVhbKqkBoPzA9S\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 "
         "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
         "a=setup:actpass\r\n"
         "a=mid:1\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
}
