/* A plain GLFW program, linked as orvane-link is (GLFW and OpenGL), with
 * nothing of the program's own: the libraries it maps are what the system
 * loader gives a GLFW window. It opens a window, draws one frame, says
 * "window shown" and waits until a signal ends it. */
#include <GLFW/glfw3.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
    if (!glfwInit()) return 2;
    GLFWwindow* window = glfwCreateWindow(200, 100, "plain", NULL, NULL);
    if (window == NULL) return 3;
    glfwMakeContextCurrent(window);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    printf("window shown\n");
    fflush(stdout);
    for (;;) pause();
}
