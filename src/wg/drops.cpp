/*
 * Gives each drop reason the short fixed text that a status shows, from one switch that keeps no
 * state.
 */
#include "wg/drops.h"

namespace velmo::wg {

std::string_view DropReasonName(DropReason r) {
  switch (r) {
    case DropReason::TooShort: return "too_short";
    case DropReason::UnknownType: return "unknown_type";
    case DropReason::Handshake: return "handshake_refused";
    case DropReason::NoKeypair: return "no_keypair";
    case DropReason::Expired: return "keypair_expired";
    case DropReason::Authentication: return "authentication_failed";
    case DropReason::Replayed: return "replayed";
    case DropReason::BadInnerPacket: return "bad_inner_packet";
    case DropReason::SourceNotAllowed: return "source_not_allowed";
    case DropReason::NoPrivateKey: return "no_private_key";
    case DropReason::BadPacket: return "bad_packet";
    case DropReason::NoPeer: return "no_peer";
    case DropReason::QueueFull: return "queue_full";
    case DropReason::Congested: return "congested";
    case DropReason::Count: break;
  }
  // Reached for Count, which is the number of reasons and not one itself, and for values outside
  // the enumerators, so those give a printable result too.
  return "unknown";
}

}  // namespace velmo::wg
