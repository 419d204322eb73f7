// A library that exports none of the entry points.
extern "C" int quarnel_test_unrelated_function()
{
    return 0;
}
