#pragma once
// The local computer's names as each system gives them, for LookUpHostName
// (platform/network.h), which bounds the resolver's time. Sockets are
// started before either is called.

#include "platform/text.h"

// The name the resolver gives for the unspecified address "0", looked up in
// reverse without flags; "" when either step fails. May take the resolver's
// whole time-out.
Text ReverseLookUpUnspecifiedAddress();
// The host name the system reports, without asking a name server; "" when
// it has none.
Text SystemHostName();
