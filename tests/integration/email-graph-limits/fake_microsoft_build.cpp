// The fake Microsoft endpoints of the Graph tests, built into this program too.
#include "../email-graph/fake_microsoft.cpp"
