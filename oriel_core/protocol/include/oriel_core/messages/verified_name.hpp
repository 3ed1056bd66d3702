#pragma once

// A "verified_name" element as message metadata, contact lookups and business
// notifications carry it: its attributes, else what its certificate's details say.

#include "oriel_binary/node.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel_core::messages {

// `name` (the attribute, else the text of a first child "name"), `serial`, `issuer` and the
// certificate bytes (byte content only). A field still absent is filled from the decoded
// certificate's details (the serial in decimal); undecodable bytes are kept and fill
// nothing. Never fails.
types::VerifiedName verified_name_from_node(const oriel_binary::NodeRef& node);

}  // namespace oriel_core::messages
