/*
 * Defines the one error object that marks skipped peers in cause chains.
 */
#include "dataplane/dataplane.h"

namespace cwent::dataplane {

const base::Error kErrPeerSkipped = base::Error::New("peer skipped");

}  // namespace cwent::dataplane
