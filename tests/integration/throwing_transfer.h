#pragma once
// The fault that the real-program tests inject into a transfer: the call of
// curl_easy_perform whose number ONDARO_THROW_AT_CALL gives (1 for the
// first) throws std::bad_alloc instead of transferring, as an allocation that
// fails deep inside a request would. With ONDARO_THROW_PAST_CATCH=1 it is
// thrown inside a noexcept function, so that no catch of the program can
// take it and only the terminate handler sees it. Linux loads this into the
// launcher with LD_PRELOAD (throwing_preload.cpp), Windows links it in with
// --wrap (throwing_wrap_win32.cpp).

// Throws when this call is the chosen one; returns otherwise.
void ThrowAtTheChosenCall();
