// ThreadSanitizer asks for this at start: the suppressions of tests/support/tsan-dbus.supp, for the
// races it reports inside the uninstrumented Qt libraries, whose mutexes it does not see.
extern "C" const char* __tsan_default_suppressions()
{
    return QUARNEL_TSAN_SUPPRESSION_TEXT;
}
