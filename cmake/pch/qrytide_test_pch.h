// The tests' precompiled header: the shared one and the test framework that
// every test file includes (about a second of each test unit's parse).
#pragma once
#include <qrytide_pch.h>

#include <gtest/gtest.h>
