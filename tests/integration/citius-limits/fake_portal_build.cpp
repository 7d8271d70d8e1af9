// The fake portal of the portal tests, built into this program too.
#include "../citius/fake_portal.cpp"
