/*
 * Routes the host connection's datagram calls to the object below that implements them, looking it
 * up afresh on each call.
 */
#include "base/libp2p/conn.h"

namespace th::libp2p {

DatagramCapableConn* Conn::datagrams() {
  if (auto* d = dynamic_cast<DatagramCapableConn*>(c_.get())) return d;
  // One wrapper layer is looked through. The raw pointer outlives the temporary from inner(), so
  // the wrapper must itself keep its inner connection alive.
  if (auto* w = dynamic_cast<WrappingConn*>(c_.get()))
    if (auto* d = dynamic_cast<DatagramCapableConn*>(w->inner().get())) return d;
  return nullptr;
}

size_t Conn::MaxDatagramSize() {
  auto* d = datagrams();
  return d ? d->MaxDatagramSize() : 0;
}

void Conn::SendDatagram(std::string_view data) {
  auto* d = datagrams();
  if (!d) throw Error("underlying transport does not support datagrams");
  d->SendDatagram(data);
}

std::string Conn::ReceiveDatagram(const Ctx& ctx) {
  auto* d = datagrams();
  if (!d) throw Error("underlying transport does not support datagrams");
  return d->ReceiveDatagram(ctx);
}

void Conn::AcceptDatagrams(bool on) {
  if (auto* d = datagrams()) d->AcceptDatagrams(on);
}

}  // namespace th::libp2p
